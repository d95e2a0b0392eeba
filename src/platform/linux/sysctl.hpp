#pragma once
// Kernel parameters under /proc/sys ("net/ipv4/conf/all/src_valid_mark"),
// behind an interface so that tests can record what is changed.
#include <string>
#include <system_error>

#include "core/base/result.hpp"

namespace velun::platform {

class SysctlAccess {
 public:
  virtual ~SysctlAccess() = default;
  virtual Result<std::string> read(const std::string& key) = 0;
  virtual std::error_code write(const std::string& key, const std::string& value) = 0;
};

class ProcSysctl final : public SysctlAccess {
 public:
  explicit ProcSysctl(std::string root = "/proc/sys") : root_(std::move(root)) {}
  Result<std::string> read(const std::string& key) override;
  std::error_code write(const std::string& key, const std::string& value) override;

 private:
  std::string root_;
};

}  // namespace velun::platform

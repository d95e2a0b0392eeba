#pragma once
// DNS by rewriting resolv.conf, the last resort. The first apply keeps the
// original (its text, or the target of the symbolic link it was) in a backup
// file in the state directory; revert puts it back and deletes the backup, so a
// restart after a crash still restores it.
#include "platform/linux/dns_configurator.hpp"

namespace velun::platform {

class ResolvConfFileDns final : public DnsConfigurator {
 public:
  ResolvConfFileDns(std::string resolvConfPath, std::string backupPath);
  std::string_view backendName() const override { return "file"; }
  bool available() override { return true; }
  std::error_code apply(const DnsLink& link, const DnsSettings& dns) override;
  std::error_code revert(const DnsLink& link) override;

 private:
  std::error_code backUp();
  std::error_code write(const std::string& content);

  std::string path_;
  std::string backupPath_;
};

}  // namespace velun::platform

#pragma once
// What Velun changed in the system, kept in a file so that a restarted daemon
// can undo it after a crash or kill -9. Each change is recorded before it is
// made: the file may list something that never happened (undoing it finds
// nothing to remove), but never misses something that did.
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "platform/linux/rtnl_types.hpp"

namespace velun::platform {

struct AppliedState {
  std::string interfaceName;
  int interfaceIndex = 0;
  std::vector<Ipv4Prefix> addresses;
  std::vector<RouteSpec> routes;
  std::vector<RuleSpec> rules;
  // net.ipv4.conf.all.src_valid_mark before Velun set it.
  std::optional<std::string> previousSrcValidMark;
  bool firewall = false;
  std::optional<std::string> dnsBackend;

  bool empty() const {
    return addresses.empty() && routes.empty() && rules.empty() && !previousSrcValidMark && !firewall && !dnsBackend;
  }
  bool operator==(const AppliedState&) const = default;
};

std::string encodeAppliedState(const AppliedState& state);
// Strict: unknown versions, wrong types and bad addresses are errors.
Result<AppliedState> decodeAppliedState(std::string_view text);

class AppliedStateStore {
 public:
  explicit AppliedStateStore(std::string path) : path_(std::move(path)) {}
  // No file: an empty state.
  Result<AppliedState> load() const;
  // An empty state removes the file.
  std::error_code save(const AppliedState& state) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velun::platform

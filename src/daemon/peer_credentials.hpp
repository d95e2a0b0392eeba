#pragma once
// Who is on the other end of a control connection (SO_PEERCRED and
// SO_PEERGROUPS), and what that allows: root and members of the control group
// may act; anyone else may do nothing.
#include <sys/types.h>

#include <optional>
#include <vector>

#include "core/base/result.hpp"

namespace velun::daemon {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups at connect time
};

Result<PeerCredentials> peerCredentials(int fd);

enum class Access { none = 0, monitor = 1, control = 2 };

Access accessFor(const PeerCredentials& peer, std::optional<gid_t> controlGroup);

// "velun" or a numeric gid; std::nullopt when there is no such group.
std::optional<gid_t> resolveGroup(const std::string& nameOrId);

}  // namespace velun::daemon

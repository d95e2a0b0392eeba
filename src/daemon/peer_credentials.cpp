/*
 * Reads the kernel's record of who opened a control connection and turns it into an access level.
 * peerCredentials fills the pid, uid, gid and supplementary groups from the connected socket.
 * accessFor then checks that record against an optional control group, which resolveGroup produces
 * from a configured group name or number.
 */
#include "daemon/peer_credentials.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "core/base/group_lookup.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::daemon {

Result<PeerCredentials> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return platform::lastSystemError();
  PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
  // The group list starts with room for 64 entries and is retried at most four times before the
  // call gives up with value_too_large.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    if (errno != ERANGE) return platform::lastSystemError();
    // On ERANGE the kernel writes the size it needs into `size`, so the buffer grows to that plus
    // one entry. Example: a peer in 100 groups reports 400 bytes, and the next try has room for
    // 101.
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return std::make_error_code(std::errc::value_too_large);
}

Access accessFor(const PeerCredentials& peer, std::optional<gid_t> controlGroup) {
  // Only control or none ever comes back from here: uid 0 always gets control, and without a
  // resolved control group nobody else does.
  if (peer.uid == 0) return Access::control;
  if (controlGroup &&
      (peer.gid == *controlGroup ||
       std::find(peer.groups.begin(), peer.groups.end(), *controlGroup) != peer.groups.end())) {
    return Access::control;
  }
  return Access::none;
}

std::optional<gid_t> resolveGroup(const std::string& nameOrId) {
  gid_t id = 0;
  const auto [end, ec] = std::from_chars(nameOrId.data(), nameOrId.data() + nameOrId.size(), id);
  // from_chars alone would accept a numeric prefix such as "12abc". Requiring `end` to reach the
  // end of the string sends such text, and the empty string, to the lookup by name instead.
  if (ec == std::errc() && end == nameOrId.data() + nameOrId.size() && !nameOrId.empty()) return id;
  return groupIdByName(nameOrId);
}

}  // namespace velun::daemon

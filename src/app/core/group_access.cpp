/*
 * Explains a refused settings file or control socket. refused tests for read-write access denied
 * with EACCES. currentIdentity gathers the effective uid, the user name and the process's groups,
 * and groupStanding compares these with the velun entry from /etc/group. groupAdvice turns the
 * result into text; root and current members get none.
 */
#include "app/core/group_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velun::app {
namespace {

bool refused(const std::string& path) {
  // Only EACCES counts. A missing file or any other error is not treated as a group problem, and
  // an empty path never is.
  return !path.empty() && ::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
}

}  // namespace

GroupStanding groupStanding(const ProcessIdentity& identity, const std::optional<GroupEntry>& group) {
  // Root is decided before the group is looked at, so root counts as privileged even where the
  // group does not exist.
  if (identity.uid == 0) return GroupStanding::privileged;
  if (!group) return GroupStanding::noGroup;
  // Membership is judged by group id in the process's own list, which was fixed when the session
  // began.
  if (std::find(identity.groups.begin(), identity.groups.end(), group->id) != identity.groups.end()) {
    return GroupStanding::member;
  }
  // A user named in /etc/group whose session lacks the group id joined after logging in. An empty
  // user name never matches.
  const bool listed =
      !identity.userName.empty() &&
      std::find(group->members.begin(), group->members.end(), identity.userName) != group->members.end();
  return listed ? GroupStanding::addedNotInSession : GroupStanding::notMember;
}

std::string groupAdvice(GroupStanding standing, const std::string& userName) {
  const std::string group = VELUN_GROUP;
  const std::string user = userName.empty() ? "USER" : userName;
  switch (standing) {
    case GroupStanding::privileged:
    case GroupStanding::member: return {};
    case GroupStanding::addedNotInSession:
      return "you (" + user + ") were added to the group " + group +
             " after this session began: log out and log in again (or start a shell in the group with: newgrp " +
             group + ")";
    case GroupStanding::notMember:
      return "only root and members of the group " + group + " may use Velun, and you (" + user +
             ") are not a member. As root, run: usermod -aG " + group + " " + user +
             "; then log out and log in again";
    case GroupStanding::noGroup:
      return "the group " + group + " does not exist: install the velun package, or as root run: groupadd --system " +
             group;
  }
  return {};
}

ProcessIdentity currentIdentity() {
  ProcessIdentity identity;
  identity.uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(identity.uid); entry != nullptr) identity.userName = entry->pw_name;
  // The effective group is added first because POSIX leaves it unspecified whether getgroups
  // includes it.
  identity.groups.push_back(::getegid());
  // The first call, with 0, returns only the count. The second fills the buffer, and only the
  // entries it reports as read are kept.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> supplementary(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, supplementary.data());
    if (read > 0) identity.groups.insert(identity.groups.end(), supplementary.begin(), supplementary.begin() + read);
  }
  return identity;
}

std::string groupAccessAdvice(const std::string& settingsPath, const std::string& socketPath) {
  if (!refused(settingsPath) && !refused(socketPath)) return {};
  const ProcessIdentity identity = currentIdentity();
  // The identity and the group file are read only after a refusal has been seen.
  return groupAdvice(groupStanding(identity, groupEntryInFile("/etc/group", VELUN_GROUP)), identity.userName);
}

}  // namespace velun::app

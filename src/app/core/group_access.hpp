#pragma once
// Who may use Velun on this machine: root and the members of the group velun, which
// owns velund's control socket and the shared settings. When one of those is refused
// to a user outside the group, the apps say why and how to join it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/group_lookup.hpp"

namespace velun::app {

inline constexpr const char* VELUN_GROUP = "velun";

enum class GroupStanding {
  privileged,         // root: needs no group
  member,             // the group is among the process's groups
  addedNotInSession,  // listed as a member, but this login session began before
  notMember,
  noGroup,            // the group does not exist (the package is not installed)
};

struct ProcessIdentity {
  uid_t uid = 0;
  std::string userName;
  std::vector<gid_t> groups;  // the effective group and the supplementary ones
};

using velun::GroupEntry;
using velun::groupEntryInFile;  // from /etc/group only, as velund reads it

GroupStanding groupStanding(const ProcessIdentity& identity, const std::optional<GroupEntry>& group);

// What to tell the user, without a program prefix; empty for root and members.
std::string groupAdvice(GroupStanding standing, const std::string& userName);

ProcessIdentity currentIdentity();

// The advice for this process when it is refused the settings file or the control
// socket (EACCES); empty when neither is refused or when the group is not the cause.
std::string groupAccessAdvice(const std::string& settingsPath, const std::string& socketPath);

}  // namespace velun::app

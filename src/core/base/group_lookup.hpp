#pragma once
// Group name to id from /etc/group only. Velun's group is a local system group
// (sysusers.d creates it there), and membership in it gives control of a root
// daemon: a directory service should not be able to define it. Reading the file
// directly also spares the daemon the NSS modules that getgrnam would load for good.
// A group defined elsewhere can still be named by its numeric id.
#include <grp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velun {

struct GroupEntry {
  gid_t id = 0;
  std::vector<std::string> members;
};

// `name`'s entry in a group file; empty when the file lacks it or cannot be read.
inline std::optional<GroupEntry> groupEntryInFile(const char* path, const std::string& name) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  std::optional<GroupEntry> result;
  // Stops at the end, or at a line longer than the buffer.
  while (::fgetgrent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0) {
    if (name != found->gr_name) continue;
    result = GroupEntry{found->gr_gid, {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      result->members.emplace_back(*member);
    }
    break;
  }
  std::fclose(file);
  return result;
}

// The id of `name` in a group file; empty when the file lacks it or cannot be read.
inline std::optional<gid_t> groupIdInFile(const char* path, const std::string& name) {
  const std::optional<GroupEntry> entry = groupEntryInFile(path, name);
  if (!entry) return std::nullopt;
  return entry->id;
}

inline std::optional<gid_t> groupIdByName(const std::string& name) { return groupIdInFile("/etc/group", name); }

}  // namespace velun

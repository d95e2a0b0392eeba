#pragma once
// Group name to id, /etc/group first. Velun's group is a local system group, and
// reading the file directly spares a long-running process the NSS modules (and
// their libraries) that getgrnam loads for good. Other sources are asked only when
// the file does not name the group.
#include <grp.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velun {

// The id of `name` in a group file; empty when the file lacks it or cannot be read.
inline std::optional<gid_t> groupIdInFile(const char* path, const std::string& name) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  std::optional<gid_t> id;
  // Stops at the end, or at a line longer than the buffer (then NSS answers).
  while (::fgetgrent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0) {
    if (name == found->gr_name) {
      id = found->gr_gid;
      break;
    }
  }
  std::fclose(file);
  return id;
}

inline std::optional<gid_t> groupIdByName(const std::string& name) {
  if (const auto id = groupIdInFile("/etc/group", name)) return id;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace velun

/*
 * Creates or checks a directory for private state, and returns an error code with a readable
 * `problem` text on every failure path. The steps run in order: create the parents, create the
 * directory itself with mode 0700, then stat it. It is rejected if it is not a directory, belongs
 * to another user, or grants any permission to group or others.
 */
#include "daemon/state_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace velun::daemon {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  // The mask keeps the permission and special bits. For example, st_mode 040755 prints as "0755",
  // and the buffer has room for four digits plus the terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::error_code preparePrivateDirectory(const std::string& path, std::string& problem) {
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Parents are created with the default mode under the umask; only the last component is made
  // 0700.
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) {
    problem = "cannot create " + parent.string() + ": " + error.message();
    return error;
  }
  // EEXIST is accepted, so an existing directory goes on to the checks with its mode left as it
  // is.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    problem = "cannot create " + path + ": " + error.message();
    return error;
  }
  struct stat info{};
  // stat follows symlinks, so a link to a directory that passes the checks is accepted.
  if (::stat(path.c_str(), &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    problem = "cannot examine " + path + ": " + error.message();
    return error;
  }
  if (!S_ISDIR(info.st_mode)) {
    problem = path + " is not a directory";
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (info.st_uid != ::geteuid()) {
    problem = path + " belongs to user " + std::to_string(info.st_uid) + ", not to velund's user " +
              std::to_string(::geteuid()) + ": as root, run chown " + std::to_string(::geteuid()) + " " + path;
    return std::make_error_code(std::errc::permission_denied);
  }
  // Any group or other bit fails. Example: mode 0750 gives 0750 & 077 = 050, which is rejected,
  // while 0700 gives 0.
  if ((info.st_mode & 077) != 0) {
    problem = path + " is open to other users (mode " + octal(info.st_mode) +
              "); it holds velund's private state: as root, run chmod 0700 " + path;
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

}  // namespace velun::daemon

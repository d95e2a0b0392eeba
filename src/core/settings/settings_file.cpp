#include "core/settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/group_lookup.hpp"
#include "core/settings/settings_error.hpp"

namespace velun {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Shared with the group when it exists and the owner may hand the file to it.
void restrict(int fd, std::optional<gid_t> group, mode_t sharedMode, mode_t privateMode) {
  if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) == 0 && ::fchmod(fd, sharedMode) == 0) return;
  ::fchmod(fd, privateMode);
}

std::error_code createDirectory(const std::filesystem::path& dir, std::optional<gid_t> group) {
  if (dir.empty() || std::filesystem::exists(dir)) return {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SettingsErrc::cannotCreate;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return SettingsErrc::cannotCreate;
  // Group members must be able to create the journal files next to the database.
  restrict(fd.get(), group, 02770, 0700);
  return {};
}

}  // namespace

std::error_code createPrivateFile(const std::string& path, const char* groupName) {
  // An existing file keeps its owner and modes: nothing to look up or create.
  if (::access(path.c_str(), F_OK) == 0) return {};
  const std::optional<gid_t> group = groupIdByName(groupName);
  if (const std::error_code error = createDirectory(std::filesystem::path(path).parent_path(), group)) return error;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno == EEXIST ? std::error_code() : std::error_code(SettingsErrc::cannotCreate);
  restrict(fd.get(), group, 0660, 0600);
  return {};
}

}  // namespace velun

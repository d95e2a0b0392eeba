#pragma once
// One daemon per state directory: an exclusive flock on `velund.lock` in it,
// taken before anything in the directory or the system is touched, and held for
// the process's life (the kernel lets go when it dies, however it dies). The
// file holds the owner's pid so that a refused second daemon can name it.
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {

class StateDirectoryLock {
 public:
  // Fails with errc::resource_unavailable_try_again while another process holds it.
  static Result<StateDirectoryLock> take(const std::string& directory);
  // The pid written by the current holder, when it can be read.
  static std::optional<pid_t> holder(const std::string& directory);

  static std::string pathIn(const std::string& directory) { return directory + "/velund.lock"; }

 private:
  explicit StateDirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace velun::platform

/*
 * Takes the daemon's lock file in a state directory and reads back the pid stored in it. take
 * creates or opens the file, locks it without waiting and writes the caller's pid; the returned
 * object keeps the descriptor, so the lock lasts as long as the object does. holder only reads the
 * file and does not check whether the lock is still held.
 */
#include "platform/linux/state_directory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace velun::platform {

Result<StateDirectoryLock> StateDirectoryLock::take(const std::string& directory) {
  // Close-on-exec: a helper process outliving the daemon must not keep the lock.
  UniqueFd fd(::open(pathIn(directory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::error_code(errno, std::generic_category());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK is mapped to EAGAIN so that a held lock reports resource_unavailable_try_again.
    const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
    return std::error_code(error, std::generic_category());
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first leaves the file holding only this pid. On any failure the descriptor closes
  // on return and releases the lock with it.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return std::error_code(errno, std::generic_category());
  }
  return StateDirectoryLock(std::move(fd));
}

std::optional<pid_t> StateDirectoryLock::holder(const std::string& directory) {
  UniqueFd fd(::open(pathIn(directory).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buffer[32] = {};
  const ssize_t length = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(buffer, buffer + length, pid);
  // Accepts digits alone or digits followed by a newline: 1234 followed by a newline gives 1234,
  // while 1234x, 0 or a negative number give nothing.
  if (error != std::errc() || pid <= 0 || (end != buffer + length && *end != '\n')) return std::nullopt;
  return pid;
}

}  // namespace velun::platform

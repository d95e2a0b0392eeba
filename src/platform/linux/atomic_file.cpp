/*
 * File helpers built on raw POSIX calls that report errors as std::error_code. writeFileAtomically
 * writes a temporary file named after the path and the process id, syncs it and renames it into
 * place, while overwriteFile rewrites a file in place. Both use writeAll to cope with short writes
 * and interrupted calls. readFile reads in 4096-byte chunks under a size cap, while removeFile and
 * ensureDirectory clear or prepare paths.
 */
#include "platform/linux/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {
namespace {

std::error_code writeAll(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // write may accept fewer bytes than asked for; the loop continues from where it stopped, and
    // EINTR retries the same chunk.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastSystemError();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // A bare name lives in the current directory; "/etc" gives "/" and "a/b/c" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::error_code writeFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  // The process id keeps two processes writing the same path from sharing one temporary file.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary file's name. O_TRUNC discards anything
  // left by an earlier failed run with the same pid.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return lastSystemError();
  // The umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd.get(), mode) != 0 || writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    const auto error = lastSystemError();
    ::unlink(temporary.c_str());
    return error;
  }
  // The file is closed before the rename, so its data is complete and synced when the new name
  // appears.
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = lastSystemError();
    ::unlink(temporary.c_str());
    return error;
  }
  // Syncing the directory makes the rename itself durable. A failure here is not reported, because
  // the file is already in place.
  UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

std::error_code overwriteFile(const std::string& path, std::string_view content, bool sync) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return lastSystemError();
  if (auto error = writeAll(fd.get(), content)) return error;
  if (sync && ::fsync(fd.get()) != 0) return lastSystemError();
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return lastSystemError();
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastSystemError();
    }
    if (n == 0) break;
    // The check runs before appending, so a file of exactly maxBytes is accepted and one byte more
    // fails.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return PlatformErrc::fileTooLarge;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::error_code removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastSystemError();
  return {};
}

std::error_code ensureDirectory(const std::string& path, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return error;
  // chmod sets the mode even on a directory that already existed, but only on the last path
  // component; parent directories keep the mode create_directories gave them.
  if (::chmod(path.c_str(), mode) != 0) return lastSystemError();
  return {};
}

}  // namespace velun::platform

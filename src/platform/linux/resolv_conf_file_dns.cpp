/*
 * Sets DNS by rewriting resolv.conf directly. apply first calls backUp, which records the current
 * file once, and then writes the tunnel's nameserver text. revert reads that backup, restores
 * either the symbolic link or the file content, and only then deletes the backup. The backup's
 * first line marks which of the two it holds, and the backup file's existence is the only state
 * carried from apply to revert.
 */
#include "platform/linux/resolv_conf_file_dns.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/atomic_file.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/resolvconf_dns.hpp"

namespace velun::platform {
namespace {

constexpr std::size_t kMaxResolvConfSize = 1 << 20;
// The backup's first line says what the original was.
constexpr std::string_view kFileMarker = "file\n";
constexpr std::string_view kLinkMarker = "symlink\n";

}  // namespace

ResolvConfFileDns::ResolvConfFileDns(std::string resolvConfPath, std::string backupPath)
    : path_(std::move(resolvConfPath)), backupPath_(std::move(backupPath)) {}

std::error_code ResolvConfFileDns::backUp() {
  struct stat info{};
  // Only the first apply records anything; a second apply, or one after a crash, would otherwise
  // back up the tunnel's own resolv.conf in place of the original.
  if (::lstat(backupPath_.c_str(), &info) == 0) return {};  // the original is already kept
  std::string backup;
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno != ENOENT) return lastSystemError();
    backup = std::string(kFileMarker);  // no file: restoring writes an empty one
  } else if (S_ISLNK(info.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path_.c_str(), target, sizeof target);
    // A result that fills the whole buffer may be cut short, so it is refused rather than stored.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return lastSystemError();
    backup = std::string(kLinkMarker) + std::string(target, static_cast<std::size_t>(n));
  } else {
    auto content = readFile(path_, kMaxResolvConfSize);
    if (!content) return content.error();
    backup = std::string(kFileMarker) + *content;
  }
  return writeFileAtomically(backupPath_, backup, 0600);
}

std::error_code ResolvConfFileDns::write(const std::string& content) {
  const auto error = writeFileAtomically(path_, content, 0644);
  // A bind-mounted file (a container's, or `ip netns exec`) cannot be renamed over.
  if (error == std::errc::device_or_resource_busy || error == std::errc::cross_device_link) {
    return overwriteFile(path_, content);
  }
  return error;
}

std::error_code ResolvConfFileDns::apply(const DnsLink& link, const DnsSettings& dns) {
  if (auto error = backUp()) return error;
  return write(resolvConfText(link, dns));
}

std::error_code ResolvConfFileDns::revert(const DnsLink&) {
  auto backup = readFile(backupPath_, kMaxResolvConfSize + kLinkMarker.size());
  // No backup means nothing was applied, so revert succeeds without touching resolv.conf.
  if (!backup) return backup.error() == std::errc::no_such_file_or_directory ? std::error_code() : backup.error();
  const std::string& text = *backup;
  if (text.starts_with(kLinkMarker)) {
    const std::string target = text.substr(kLinkMarker.size());
    // The link is made under a temporary name and renamed over the path so that resolv.conf is
    // replaced in one step. A temporary left by an earlier failed run is removed first, because
    // symlink will not overwrite an existing name.
    const std::string temporary = path_ + ".velun-link";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return lastSystemError();
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
      const auto error = lastSystemError();
      ::unlink(temporary.c_str());
      return error;
    }
  } else if (text.starts_with(kFileMarker)) {
    if (auto error = write(text.substr(kFileMarker.size()))) return error;
  } else {
    return PlatformErrc::stateFileCorrupt;
  }
  // The backup is removed last, so a failure above leaves it in place for the next revert to
  // retry.
  return removeFile(backupPath_);
}

}  // namespace velun::platform

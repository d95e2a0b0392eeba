/*
 * Keeps the daemon's settings and the tunnel-wanted marker as two files under one directory. Both
 * are written atomically with owner-only mode 0600.
 */
#include "daemon/protection_store.hpp"

#include <sys/stat.h>

#include "platform/linux/atomic_file.hpp"

namespace velun::daemon {
namespace {
constexpr std::size_t kMaxSettingsSize = 4096;
}

Result<DaemonSettings> ProtectionStore::loadSettings() const {
  auto text = platform::readFile(settingsPath(), kMaxSettingsSize);
  if (!text) {
    // Only a missing file means defaults. Any other read failure is passed up, and so is a decode
    // failure.
    if (text.error() == std::errc::no_such_file_or_directory) return DaemonSettings{};
    return text.error();
  }
  return decodeDaemonSettings(*text);
}

std::error_code ProtectionStore::saveSettings(const DaemonSettings& settings) const {
  return platform::writeFileAtomically(settingsPath(), encodeDaemonSettings(settings), 0600);
}

bool ProtectionStore::wanted() const {
  struct stat info{};
  // Only existence counts, not the contents. lstat does not follow links, so a dangling symlink at
  // this path still reads as wanted.
  return ::lstat(wantedPath().c_str(), &info) == 0;
}

std::error_code ProtectionStore::setWanted(bool wanted) const {
  if (!wanted) return platform::removeFile(wantedPath());
  return platform::writeFileAtomically(wantedPath(), "1\n", 0600);
}

}  // namespace velun::daemon

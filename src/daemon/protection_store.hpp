#pragma once
// What velund keeps in its state directory about protection: its settings
// (settings.json) and whether the user wants the tunnel (the file tunnel-wanted,
// present from the user's connect until the user's disconnect). Both are read
// at start-up, before velund decides whether to block and to reconnect.
#include <string>

#include "core/base/result.hpp"
#include "daemon/daemon_settings.hpp"

namespace velun::daemon {

class ProtectionStore {
 public:
  explicit ProtectionStore(std::string directory) : directory_(std::move(directory)) {}
  // No file: the defaults. A damaged file is an error, and is left alone.
  Result<DaemonSettings> loadSettings() const;
  std::error_code saveSettings(const DaemonSettings& settings) const;
  bool wanted() const;
  // Written (and synced) before the block goes up; removed only on the user's disconnect.
  std::error_code setWanted(bool wanted) const;

 private:
  std::string settingsPath() const { return directory_ + "/settings.json"; }
  std::string wantedPath() const { return directory_ + "/tunnel-wanted"; }
  std::string directory_;
};

}  // namespace velun::daemon

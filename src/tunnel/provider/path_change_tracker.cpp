/*
 * Reports a rebuild when a usable path adds an interface kind not yet recorded, or follows an
 * unusable one.
 */
#include "tunnel/provider/path_change_tracker.hpp"

namespace velun::tunnel {

bool PathChangeTracker::update(const platform::PathStatus& path) {
  if (!path.satisfied) {
    satisfied_ = false;  // the next usable path reconnects
    return false;
  }
  const auto record = [&] {
    wifi_ = path.usesWifi;
    cellular_ = path.usesCellular;
    wired_ = path.usesWired;
    satisfied_ = true;
  };
  if (!path.usesWifi && !path.usesCellular && !path.usesWired) {
    record();
    return false;
  }
  if (!wifi_ && !cellular_ && !wired_) {  // the first path with a known interface
    record();
    return false;
  }
  const bool change = (path.usesWifi && !wifi_) || (path.usesCellular && !cellular_) || (path.usesWired && !wired_);
  // Kinds are recorded only here or on the early returns, so after Wi-Fi then Wi-Fi plus wired
  // (true), a later wired-only path returns false.
  if (!change && satisfied_) return false;
  record();
  return true;
}

}  // namespace velun::tunnel

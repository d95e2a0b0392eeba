#pragma once
// velund's own protection settings (lockdown, allowLocalNetwork, autoConnect): velund
// keeps them and acts on them at once, so the apps read and change them through its
// control socket, never through the shared settings.
#include <chrono>
#include <string>

#include "core/base/result.hpp"
#include "daemon/daemon_settings.hpp"

namespace velun::app {

Result<daemon::DaemonSettings> loadProtectionSettings(const std::string& socketPath, std::chrono::milliseconds timeout);
// Changes one setting; velund's settings afterwards. A refusal is an error with velund's reason.
Result<daemon::DaemonSettings> changeProtectionSetting(const std::string& socketPath, const std::string& key, bool value,
                                                      std::chrono::milliseconds timeout);

// The reason of the last refusal by velund on this thread, in velund's words.
const std::string& lastProtectionRefusal();

}  // namespace velun::app

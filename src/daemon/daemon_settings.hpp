#pragma once
// velund's own settings, kept in its state directory (root only) and changed
// through the control API:
//   lockdown            block traffic outside the tunnel also while disconnected
//                       and while velund is not running
//   allowLocalNetwork   while blocking, the machine's own networks stay reachable
//   autoConnect         connect as soon as velund starts
// The file is input like any other: the decoder is strict. Pure, no I/O.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace velun::daemon {

struct DaemonSettings {
  bool lockdown = false;
  bool allowLocalNetwork = false;
  bool autoConnect = false;
  bool operator==(const DaemonSettings&) const = default;
};

// The keys, in the order they are shown.
inline constexpr std::string_view kDaemonSettingKeys[] = {"lockdown", "allowLocalNetwork", "autoConnect"};

nlohmann::ordered_json toJson(const DaemonSettings& settings);
std::string encodeDaemonSettings(const DaemonSettings& settings);
// Wrong types, unknown keys and unknown versions are errors.
Result<DaemonSettings> decodeDaemonSettings(std::string_view text);
// A change from the control API: an object of some of the keys with booleans.
// Returns why it is refused, or an empty text after applying it to `settings`.
std::string applySettingsChange(DaemonSettings& settings, const nlohmann::json& change);

}  // namespace velun::daemon

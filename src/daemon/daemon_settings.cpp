/*
 * Converts DaemonSettings to and from the versioned JSON file and applies partial changes from the
 * control API. Decoding and changing share one path: decodeDaemonSettings strips the version and
 * hands the remaining keys to applySettingsChange, starting from the defaults.
 */
#include "daemon/daemon_settings.hpp"

#include <algorithm>

namespace velun::daemon {
namespace {

constexpr int kVersion = 1;

// Maps a key to its member, or to null for any name that is not a setting. It is the single list
// of keys that both decoding and changes accept.
bool* field(DaemonSettings& settings, std::string_view key) {
  if (key == "lockdown") return &settings.lockdown;
  if (key == "allowLocalNetwork") return &settings.allowLocalNetwork;
  if (key == "autoConnect") return &settings.autoConnect;
  return nullptr;
}

}  // namespace

nlohmann::ordered_json toJson(const DaemonSettings& settings) {
  nlohmann::ordered_json j;
  j["lockdown"] = settings.lockdown;
  j["allowLocalNetwork"] = settings.allowLocalNetwork;
  j["autoConnect"] = settings.autoConnect;
  return j;
}

std::string encodeDaemonSettings(const DaemonSettings& settings) {
  // With ordered_json, "version" comes first and the settings follow in toJson's order. The text
  // is indented by 2 and ends with a newline.
  nlohmann::ordered_json j;
  j["version"] = kVersion;
  j.update(toJson(settings));
  return j.dump(2) + "\n";
}

Result<DaemonSettings> decodeDaemonSettings(std::string_view text) {
  // Parsing without exceptions yields a discarded value on malformed text instead of throwing.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  if (j.is_discarded() || !j.is_object()) return invalid;
  const auto version = j.find("version");
  // The version must be an unsigned integer equal to 1, so 1.0, -1 and "1" are all refused.
  if (version == j.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kVersion) return invalid;
  nlohmann::json change = j;
  change.erase("version");
  DaemonSettings settings;
  // Keys missing from the file keep their default of false; an unknown key or a non-boolean value
  // refuses the whole file.
  if (!applySettingsChange(settings, change).empty()) return invalid;
  return settings;
}

std::string applySettingsChange(DaemonSettings& settings, const nlohmann::json& change) {
  if (!change.is_object()) return "the settings must be an object";
  // The change is applied to a copy and stored only once every key has passed, so a refused change
  // leaves `settings` as it was.
  DaemonSettings changed = settings;
  for (const auto& [key, value] : change.items()) {
    bool* target = field(changed, key);
    // The key is cut to 64 characters so that a long name from a client cannot bloat the reply.
    if (target == nullptr) return "unknown setting " + key.substr(0, 64);
    if (!value.is_boolean()) return key + " wants true or false";
    *target = value.get<bool>();
  }
  settings = changed;
  return {};
}

}  // namespace velun::daemon

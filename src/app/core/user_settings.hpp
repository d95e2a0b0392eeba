#pragma once
// The settings page's values and how it stores them. Every value is checked before it
// is stored. A choice the account's stored reply imposes (the dispatcher said the
// user may not change it) is shown with the imposed value and cannot be changed.
#include <cstdint>
#include <string>
#include <system_error>

#include "core/settings/common.hpp"

namespace velun::app {

inline constexpr std::int64_t MIN_MTU = 576;
inline constexpr std::int64_t MAX_MTU = 9000;
inline constexpr std::int64_t SHOWN_DEFAULT_MTU = 1400;

enum class SettingErrc { imposedByAccount = 1, mtuOutOfRange, notAProxyRecord, unusableProxyRecord, unknownProtocol };
std::error_code make_error_code(SettingErrc e) noexcept;

struct ToggleSetting {
  bool value = false;
  bool editable = true;
};

struct UserSettings {
  ToggleSetting obfuscate;      // "Obfuscate network traffic"
  ToggleSetting autoReconnect;  // "Switch connections automatically"
  std::string protocolSelected; // "WSS" when nothing (or an unknown text) is stored
  std::int64_t mtu = SHOWN_DEFAULT_MTU;
  std::string proxyImported;    // hexadecimal proxy record; empty when none
};

UserSettings loadUserSettings(Common& common);

// The obfuscation switch the tunnel reads ("obfuscateVelunPacketHeader"), kept
// together with "persistentConnection".
std::error_code setObfuscation(Common& common, bool on);
std::error_code setAutoReconnect(Common& common, bool on);
std::error_code setProtocolSelected(Common& common, const std::string& raw);
std::error_code setMtu(Common& common, std::int64_t mtu);
// An empty text removes the imported record.
std::error_code setProxyImported(Common& common, const std::string& hex);

// The reason a value would be refused, or no error.
std::error_code checkMtu(std::int64_t mtu);
std::error_code checkProxyRecord(const std::string& hex);

}  // namespace velun::app

template <>
struct std::is_error_code_enum<velun::app::SettingErrc> : std::true_type {};

#pragma once
// The saved tunnel configuration: the provider configuration dictionary that
// the app writes and the provider reads at start, plus the server address, the
// provider bundle identifier, the description and `enabled`.
//
// JSON form (the control API and the saved file):
//   {"providerBundleIdentifier": "com.velun.systemextension.temp",
//    "serverAddress": "203.0.113.7", "localizedDescription": "Velun VPN",
//    "enabled": true,
//    "providerConfiguration": {"connectorData": "<base64>", "clientToken": "<base64>",
//                              "mtu": "1400", "autoReconnect": "true", ...}}
// "connectorData" and "clientToken" are binary (standard base64); every other
// value is text.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun {

inline constexpr std::string_view kProviderBundleIdentifier = "com.velun.systemextension.temp";
inline constexpr std::string_view kLocalizedDescription = "Velun VPN";

using ConfigurationValue = std::variant<std::string, Bytes>;

struct TunnelConfiguration {
  std::string providerBundleIdentifier{kProviderBundleIdentifier};
  std::string serverAddress;
  std::string localizedDescription{kLocalizedDescription};
  bool enabled = true;
  std::map<std::string, ConfigurationValue> providerConfiguration;

  // The value of `key` when it is present and of that type.
  std::optional<Bytes> binary(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  bool operator==(const TunnelConfiguration&) const = default;
};

// Keys whose values are binary data.
bool isBinaryKey(std::string_view key);

nlohmann::ordered_json toJson(const TunnelConfiguration& configuration);

enum class ConfigurationErrc {
  notAnObject = 1,
  wrongType,
  invalidBase64,
  unknownProvider,
  tooLarge,
};
std::error_code make_error_code(ConfigurationErrc e) noexcept;

// Strict: wrong types, bad base64 and another provider's identifier are errors.
Result<TunnelConfiguration> configurationFromJson(const nlohmann::json& j);

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::ConfigurationErrc> : std::true_type {};

/*
 * Reads and writes the saved tunnel configuration as JSON and gives typed lookups into its
 * provider dictionary. configurationFromJson checks the top-level text fields, then the provider
 * identifier, then enabled, then each dictionary entry, and returns at the first problem with a
 * ConfigurationErrc. The keys that isBinaryKey names are base64-decoded into Bytes; all other keys
 * stay text. toJson reverses this by base64-encoding only the Bytes values, so a configuration
 * read and written back keeps the same entries binary. The errors have their own category, so
 * their messages can be shown.
 */
#include "core/records/tunnel_configuration.hpp"

#include "core/crypto/base64.hpp"

namespace velun {
namespace {

// Limits on the number of dictionary entries and on each text value in bytes; 64 entries pass and
// 65 fail with tooLarge.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxTextSize = 16 * 1024;

class ConfigurationCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.configuration"; }
  std::string message(int value) const override {
    switch (static_cast<ConfigurationErrc>(value)) {
      case ConfigurationErrc::notAnObject: return "the configuration must be a JSON object";
      case ConfigurationErrc::wrongType: return "a configuration field has the wrong type";
      case ConfigurationErrc::invalidBase64: return "connectorData and clientToken must be standard base64";
      case ConfigurationErrc::unknownProvider:
        return "providerBundleIdentifier must be com.velun.systemextension.temp";
      case ConfigurationErrc::tooLarge: return "the configuration is too large";
    }
    return "invalid configuration";
  }
};

const std::error_category& configurationCategory() {
  static const ConfigurationCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(ConfigurationErrc e) noexcept {
  return {static_cast<int>(e), configurationCategory()};
}

bool isBinaryKey(std::string_view key) { return key == "connectorData" || key == "clientToken"; }

std::optional<Bytes> TunnelConfiguration::binary(const std::string& key) const {
  const auto it = providerConfiguration.find(key);
  if (it == providerConfiguration.end()) return std::nullopt;
  // A key that holds text gives none here, the same as a missing key.
  if (const auto* bytes = std::get_if<Bytes>(&it->second)) return *bytes;
  return std::nullopt;
}

std::optional<std::string> TunnelConfiguration::text(const std::string& key) const {
  const auto it = providerConfiguration.find(key);
  if (it == providerConfiguration.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
  return std::nullopt;
}

nlohmann::ordered_json toJson(const TunnelConfiguration& configuration) {
  nlohmann::ordered_json j;
  j["providerBundleIdentifier"] = configuration.providerBundleIdentifier;
  j["serverAddress"] = configuration.serverAddress;
  j["localizedDescription"] = configuration.localizedDescription;
  j["enabled"] = configuration.enabled;
  auto& dictionary = j["providerConfiguration"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : configuration.providerConfiguration) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
      // Binary values go out as base64 text, the form configurationFromJson decodes again for the
      // same keys.
      dictionary[key] = base64::encode(*bytes);
    } else {
      dictionary[key] = std::get<std::string>(value);
    }
  }
  return j;
}

Result<TunnelConfiguration> configurationFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return ConfigurationErrc::notAnObject;
  TunnelConfiguration configuration;
  const auto text = [&j](const char* key, std::string& out) -> bool {
    const auto it = j.find(key);
    // A missing text field keeps the struct's default, so a missing provider identifier passes the
    // check below.
    if (it == j.end()) return true;
    // Text over the limit is reported as wrongType here, whereas in the dictionary it is tooLarge.
    if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxTextSize) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("providerBundleIdentifier", configuration.providerBundleIdentifier) ||
      !text("serverAddress", configuration.serverAddress) ||
      !text("localizedDescription", configuration.localizedDescription)) {
    return ConfigurationErrc::wrongType;
  }
  // Checked only after all three text fields are read, so a wrong type is reported before an
  // unknown provider.
  if (configuration.providerBundleIdentifier != kProviderBundleIdentifier) return ConfigurationErrc::unknownProvider;
  if (const auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return ConfigurationErrc::wrongType;
    configuration.enabled = it->get<bool>();
  }
  if (const auto it = j.find("providerConfiguration"); it != j.end()) {
    if (!it->is_object()) return ConfigurationErrc::wrongType;
    if (it->size() > kMaxEntries) return ConfigurationErrc::tooLarge;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return ConfigurationErrc::wrongType;
      const auto& textValue = value.get_ref<const std::string&>();
      if (isBinaryKey(key)) {
        auto bytes = base64::decode(textValue);
        // One entry that does not decode rejects the whole configuration, not just that entry.
        if (!bytes) return ConfigurationErrc::invalidBase64;
        configuration.providerConfiguration[key] = std::move(*bytes);
      } else {
        if (textValue.size() > kMaxTextSize) return ConfigurationErrc::tooLarge;
        configuration.providerConfiguration[key] = textValue;
      }
    }
  }
  return configuration;
}

}  // namespace velun

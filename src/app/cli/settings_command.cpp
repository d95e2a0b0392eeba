// velun settings: reads and changes the shared-settings keys that a user or support
// may need, and velund's own protection settings (lockdown, allowLocalNetwork,
// autoConnect), which velund keeps and changes itself. Every value is checked
// before it is stored; the password is never shown.
#include <array>
#include <charconv>
#include <ostream>

#include "app/cli/command_table.hpp"
#include "app/core/packet_tunnel_provider_client.hpp"
#include "app/core/protection_settings.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/records/transfer_protocol.hpp"
#include "core/settings/common.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::cli {
namespace {

// Chooses which Common getter and setter a key uses, and how set parses the text.
enum class Kind { text, boolean, integer };

struct SettingKey {
  std::string_view name;
  Kind kind;
  // False keeps get from printing the value; set and unset still work.
  bool readable;
  // Empty when the value may be stored, else why not.
  std::string (*check)(const std::string& value);
};

// Accepts any value, including empty text.
std::string anyText(const std::string&) { return {}; }

std::string notEmpty(const std::string& value) { return value.empty() ? "the value must not be empty" : ""; }

// The stored value stays enciphered; it is only deciphered here with the proxy record key to check
// that it holds an http or https URL.
std::string pageAddress(const std::string& value) {
  Result<std::string> url = openText(value, Common::proxyRecordKey());
  if (!url) return "not an enciphered page address (" + url.error().message() + ")";
  if (!isPageUrl(*url)) return "the enciphered text is not an http or https URL";
  return {};
}

// Rejects records that do not parse from hex, decoys, records too short to use, and bad host names
// or cookies, in that order, reporting only the first failure.
std::string proxyRecord(const std::string& value) {
  Result<DispatcherProxy> proxy = DispatcherProxy::fromHex(value);
  if (!proxy) return "not a proxy record (" + proxy.error().message() + ")";
  if (proxy->dummy) return "the record is a decoy";
  if (!proxy->usableAsCustomProxy()) return "the record's host name and address are too short to use";
  if (!isSafeHostname(proxy->hostname)) return "the record's host name is not a valid host";
  if (!isSafeHeaderValue(proxy->cookie)) return "the record's cookie holds control characters";
  return {};
}

std::string countryCode(const std::string& value) {
  const bool ok = value.size() == 2 && std::isupper(static_cast<unsigned char>(value[0])) != 0 &&
                  std::isupper(static_cast<unsigned char>(value[1])) != 0;
  return ok ? "" : "a country code is two upper-case letters";
}

// Accepts only what transferProtocolFromRaw recognises.
std::string protocol(const std::string& value) {
  return transferProtocolFromRaw(value) ? "" : "one of TCP, UDP, HTTP, HTTPS, SSL, WSS, WSS_UDP";
}

// Only the exact lower-case words or the digits are accepted: "True" or "yes" is refused.
std::optional<bool> parseBoolean(const std::string& value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

std::string boolean(const std::string& value) { return parseBoolean(value) ? "" : "true or false"; }

// The whole text must be a base-10 number: "1500" parses, while "1500x", " 1500", "+1500" and
// values beyond int64 give no value.
std::optional<std::int64_t> parseInteger(const std::string& value) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// Bounds are inclusive: 576 and 9000 are stored, 575 and 9001 are refused, and any non-number is
// refused.
std::string mtu(const std::string& value) {
  constexpr std::int64_t MIN_MTU = 576;
  constexpr std::int64_t MAX_MTU = 9000;
  const std::optional<std::int64_t> number = parseInteger(value);
  return number && *number >= MIN_MTU && *number <= MAX_MTU ? "" : "an MTU from 576 to 9000";
}

namespace key = settings_key;
// set dereferences parseBoolean and parseInteger without checking, which holds only while each
// boolean entry uses the boolean check and each integer entry uses mtu; the order here is the
// order velun settings keys prints.
constexpr std::array KEYS = {
    SettingKey{key::PROXY_URL, Kind::text, true, pageAddress},
    SettingKey{key::PROXY_URL_2, Kind::text, true, pageAddress},
    SettingKey{key::PROXY_IMPORTED, Kind::text, true, proxyRecord},
    SettingKey{key::USERNAME, Kind::text, true, notEmpty},
    SettingKey{key::PASSWORD, Kind::text, false, notEmpty},
    SettingKey{key::IOS_USER_ID, Kind::text, true, anyText},
    SettingKey{key::CLIENT_COUNTRY_CODE, Kind::text, true, countryCode},
    SettingKey{"protocolSelected", Kind::text, true, protocol},
    SettingKey{key::AUTO_RECONNECT, Kind::boolean, true, boolean},
    SettingKey{key::OBFUSCATE_HEADER, Kind::boolean, true, boolean},
    SettingKey{key::PERSISTENT_CONNECTION, Kind::boolean, true, boolean},
    SettingKey{key::MTU, Kind::integer, true, mtu},
};

// Names must match exactly, including letter case; no match gives nullptr.
const SettingKey* findKey(const std::string& name) {
  for (const SettingKey& known : KEYS) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// A read error in any branch breaks out of the switch to the shared settings error; an unset text
// key is a refusal instead, while boolean and integer reads print whatever Common returns.
int get(CliContext& context, Common& common, const SettingKey& setting) {
  if (!setting.readable) {
    context.err << "velun settings: " << setting.name << " is not shown\n";
    return EXIT_USAGE;
  }
  std::error_code error;
  switch (setting.kind) {
    case Kind::text: {
      auto value = common.text(setting.name);
      if (!value) {
        error = value.error();
        break;
      }
      if (!*value) {
        context.err << "velun settings: " << setting.name << " is not set\n";
        return EXIT_REFUSED;
      }
      context.out << **value << "\n";
      return EXIT_OK;
    }
    case Kind::boolean: {
      auto value = common.boolean(setting.name);
      if (!value) {
        error = value.error();
        break;
      }
      context.out << (*value ? "true" : "false") << "\n";
      return EXIT_OK;
    }
    case Kind::integer: {
      auto value = common.integer(setting.name);
      if (!value) {
        error = value.error();
        break;
      }
      context.out << *value << "\n";
      return EXIT_OK;
    }
  }
  context.err << "velun settings: cannot read " << setting.name << ": " << error.message() << "\n";
  return EXIT_SETTINGS;
}

// The check runs before anything is stored, so a refused value leaves the old one in place.
int set(CliContext& context, Common& common, const SettingKey& setting, const std::string& value) {
  const std::string refusal = setting.check(value);
  if (!refusal.empty()) {
    context.err << "velun settings: refused value for " << setting.name << ": " << refusal << "\n";
    return EXIT_REFUSED;
  }
  std::error_code error;
  switch (setting.kind) {
    case Kind::text: error = common.setText(setting.name, value); break;
    case Kind::boolean: error = common.setBoolean(setting.name, *parseBoolean(value)); break;
    case Kind::integer: error = common.setInteger(setting.name, *parseInteger(value)); break;
  }
  if (error) {
    context.err << "velun settings: cannot store " << setting.name << ": " << error.message() << "\n";
    return EXIT_SETTINGS;
  }
  return EXIT_OK;
}

// A name listed here is sent to velund even if KEYS also holds it, because runSettings asks this
// first.
bool isDaemonKey(const std::string& name) {
  for (const std::string_view key : daemon::kDaemonSettingKeys) {
    if (key == name) return true;
  }
  return false;
}

// velund's own settings go through its control socket: it stores them and acts on them at once.
int daemonSetting(CliContext& context, const std::vector<std::string>& words) {
  // runSettings has checked the word count, so words[1] always exists and words[2] exists for
  // "set".
  const std::string& name = words[1];
  const std::string socket = app::PacketTunnelProviderClient::socketPathFromEnvironment();
  const auto timeout = std::chrono::seconds(5);
  std::optional<bool> value;
  if (words[0] != "get") {
    // "unset" goes back to the default, off.
    value = words[0] == "set" ? parseBoolean(words[2]) : std::optional<bool>(false);
    if (!value) {
      context.err << "velun settings: refused value for " << name << ": true or false\n";
      return EXIT_REFUSED;
    }
  }
  // A value means a change, sent to velund, which replies with its settings; no value means a
  // plain read.
  const Result<daemon::DaemonSettings> settings = value ? app::changeProtectionSetting(socket, name, *value, timeout)
                                                        : app::loadProtectionSettings(socket, timeout);
  if (!settings) {
    // A non-empty refusal text means velund answered and said no; otherwise the call failed to
    // reach it.
    if (!app::lastProtectionRefusal().empty()) {
      context.err << "velun settings: velund refused: " << app::lastProtectionRefusal() << "\n";
      return EXIT_REFUSED;
    }
    context.err << "velun settings: velund is not reachable: " << settings.error().message() << "\n";
    return EXIT_NO_ANSWER;
  }
  if (words[0] == "get") {
    // Any daemon key other than lockdown and allowLocalNetwork reads autoConnect.
    const bool on = name == "lockdown" ? settings->lockdown : name == "allowLocalNetwork" ? settings->allowLocalNetwork
                                                                                           : settings->autoConnect;
    context.out << (on ? "true" : "false") << "\n";
  }
  return EXIT_OK;
}

}  // namespace

// "keys" lists the shared keys and then velund's; the other forms must have the exact word counts
// below, then velund's keys are handled over its socket and the rest in the shared settings.
int runSettings(CliContext& context) {
  const std::vector<std::string>& words = context.words;
  if (words.size() == 1 && words[0] == "keys") {
    for (const SettingKey& setting : KEYS) context.out << setting.name << "\n";
    for (const std::string_view key : daemon::kDaemonSettingKeys) context.out << key << "\n";
    return EXIT_OK;
  }
  const bool shapeOk = (words.size() == 2 && (words[0] == "get" || words[0] == "unset")) ||
                       (words.size() == 3 && words[0] == "set");
  if (!shapeOk) {
    context.err << "usage: velun settings get KEY | set KEY VALUE | unset KEY | keys\n";
    return EXIT_USAGE;
  }
  if (isDaemonKey(words[1])) return daemonSetting(context, words);
  const SettingKey* setting = findKey(words[1]);
  if (setting == nullptr) {
    context.err << "velun settings: unknown key " << words[1] << " (see velun settings keys)\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun settings: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  Common& common = **settings;
  if (words[0] == "get") return get(context, common, *setting);
  if (words[0] == "set") return set(context, common, *setting, words[2]);
  // Only "unset" is left here: it removes the key from the shared settings.
  if (const std::error_code error = common.remove(setting->name)) {
    context.err << "velun settings: cannot remove " << setting->name << ": " << error.message() << "\n";
    return EXIT_SETTINGS;
  }
  return EXIT_OK;
}

}  // namespace velun::cli

/*
 * Reads and writes the settings page's values through Common. imposedBy reads the stored
 * dispatcher reply. loadUserSettings shows an imposed toggle with its imposed value as not
 * editable, and the toggle setters refuse it with imposedByAccount. The setters check their input
 * first and otherwise return the storage's own error code. SettingErrc codes get their texts from
 * SettingCategory.
 */
#include "app/core/user_settings.hpp"

#include "app/core/connect_action.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"
#include "core/records/transfer_protocol.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::app {
namespace {

namespace key = settings_key;

class SettingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.setting"; }
  // An int that matches no case falls through to the generic text.
  std::string message(int value) const override {
    switch (static_cast<SettingErrc>(value)) {
      case SettingErrc::imposedByAccount: return "your account does not allow changing this setting";
      case SettingErrc::mtuOutOfRange: return "the MTU must be a number from 576 to 9000";
      case SettingErrc::notAProxyRecord: return "this is not a proxy record";
      case SettingErrc::unusableProxyRecord: return "this proxy record cannot be used";
      case SettingErrc::unknownProtocol: return "unknown transfer protocol";
    }
    return "the value was refused";
  }
};

// What the stored reply imposes: none when the user may choose.
struct Imposed {
  std::optional<bool> obfuscate;
  std::optional<bool> autoReconnect;
};

// A reply that cannot be read, or no stored reply, imposes nothing, so both toggles stay editable.
Imposed imposedBy(Common& common) {
  Imposed imposed;
  const Result<std::optional<Reply0x02Data>> reply = common.loadReply();
  if (!reply || !*reply) return imposed;
  if (!(*reply)->canUserModifyPersistentConnection) imposed.obfuscate = (*reply)->persistentConnection;
  if (!(*reply)->canUserModifyReconnection) imposed.autoReconnect = (*reply)->reconnection;
  return imposed;
}

}  // namespace

std::error_code make_error_code(SettingErrc e) noexcept {
  // The function-local static gives a single category object, so codes made by different calls
  // compare equal.
  static const SettingCategory category;
  return {static_cast<int>(e), category};
}

UserSettings loadUserSettings(Common& common) {
  UserSettings settings;
  const Imposed imposed = imposedBy(common);
  settings.obfuscate = imposed.obfuscate ? ToggleSetting{*imposed.obfuscate, false}
                                         : ToggleSetting{common.obfuscateVelunPacketHeader().value_or(false), true};
  settings.autoReconnect = imposed.autoReconnect ? ToggleSetting{*imposed.autoReconnect, false}
                                                 : ToggleSetting{common.autoReconnect().value_or(false), true};
  const std::optional<std::string> protocol = common.text(PROTOCOL_SELECTED_KEY).value_or(std::nullopt);
  // A stored text that is not a known protocol is shown as "WSS". The stored value itself is not
  // rewritten.
  settings.protocolSelected = protocol && transferProtocolFromRaw(*protocol) ? *protocol : "WSS";
  const std::int64_t mtu = common.integer(key::MTU).value_or(0);
  // A zero, negative or unreadable MTU is shown as SHOWN_DEFAULT_MTU. The MIN_MTU/MAX_MTU range is
  // not checked when loading.
  settings.mtu = mtu >= 1 ? mtu : SHOWN_DEFAULT_MTU;
  settings.proxyImported = common.text(key::PROXY_IMPORTED).value_or(std::nullopt).value_or("");
  return settings;
}

std::error_code setObfuscation(Common& common, bool on) {
  if (imposedBy(common).obfuscate) return SettingErrc::imposedByAccount;
  // The two keys are written in order. If the first write fails, the second is skipped. If the
  // second fails, the first stays written.
  if (const std::error_code error = common.setBoolean(key::OBFUSCATE_HEADER, on)) return error;
  return common.setBoolean(key::PERSISTENT_CONNECTION, on);
}

std::error_code setAutoReconnect(Common& common, bool on) {
  if (imposedBy(common).autoReconnect) return SettingErrc::imposedByAccount;
  return common.setBoolean(key::AUTO_RECONNECT, on);
}

std::error_code setProtocolSelected(Common& common, const std::string& raw) {
  if (!transferProtocolFromRaw(raw)) return SettingErrc::unknownProtocol;
  return common.setText(PROTOCOL_SELECTED_KEY, raw);
}

std::error_code checkMtu(std::int64_t mtu) {
  // Both bounds are inclusive: 576 and 9000 pass, while 575 and 9001 give mtuOutOfRange.
  return mtu >= MIN_MTU && mtu <= MAX_MTU ? std::error_code{} : make_error_code(SettingErrc::mtuOutOfRange);
}

std::error_code setMtu(Common& common, std::int64_t mtu) {
  if (const std::error_code error = checkMtu(mtu)) return error;
  return common.setInteger(key::MTU, mtu);
}

std::error_code checkProxyRecord(const std::string& hex) {
  const Result<DispatcherProxy> proxy = DispatcherProxy::fromHex(hex);
  if (!proxy) return SettingErrc::notAProxyRecord;
  // A record that parses is still refused when it is a dummy, is not usable as a custom proxy, or
  // its hostname or cookie fails the checks.
  if (proxy->dummy || !proxy->usableAsCustomProxy() || !isSafeHostname(proxy->hostname) ||
      !isSafeHeaderValue(proxy->cookie)) {
    return SettingErrc::unusableProxyRecord;
  }
  return {};
}

std::error_code setProxyImported(Common& common, const std::string& hex) {
  // An empty text removes the key without any check.
  if (hex.empty()) return common.remove(key::PROXY_IMPORTED);
  if (const std::error_code error = checkProxyRecord(hex)) return error;
  return common.setText(key::PROXY_IMPORTED, hex);
}

}  // namespace velun::app

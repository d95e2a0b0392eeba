/*
 * Common is the app's settings front end over a SettingsStore. Its typed getters coerce whatever
 * kind of value is stored, its setters pass straight to the store, and it builds higher-level
 * records on top: the client token, the 0x02 reply, the device identifier and the first-run flag.
 * Store errors come back as Result errors, while a missing or differently typed value falls back
 * to empty, false or zero. shared() opens the database at the path from the environment or the
 * default and keeps the first instance that opens. Steps that read then write, or write several
 * keys together, run inside store transactions.
 */
#include "core/settings/common.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/crypto/converter.hpp"
#include "core/records/log_line.hpp"
#include "core/records/random_uuid.hpp"
#include "core/settings/app_version_code.hpp"
#include "core/settings/settings_error.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun {
namespace {

namespace key = settings_key;

// Only the first non-blank character counts: "yes", "True" and "42" are true, while "0", "no" and
// empty or blank text are false.
bool textIsTrue(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return false;
  const char first = text[start];
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' || (first >= '1' && first <= '9');
}

std::int64_t textAsInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Anything that is not wholly a decimal integer, such as "12px", "" or " 5", gives 0.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Turns milliseconds since 1970 into a date; integer division truncates toward zero, so 1500 gives
// 1 second and -1500 gives -1.
SettingsDate secondsSince1970(std::int64_t milliseconds) {
  // Whole seconds: the fraction is dropped.
  return SettingsDate(std::chrono::duration<double>(static_cast<double>(milliseconds / 1000)));
}

}  // namespace

std::string Common::databasePath() {
  const char* overridden = std::getenv(DATABASE_ENVIRONMENT);
  // An empty variable counts as unset.
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return DEFAULT_DATABASE_PATH;
}

Result<std::shared_ptr<Common>> Common::open(const std::string& path) {
  Result<std::unique_ptr<SettingsStore>> store = SettingsStore::open(path);
  if (!store) return store.error();
  return std::shared_ptr<Common>(new Common(std::move(*store)));
}

Result<std::shared_ptr<Common>> Common::shared() {
  // The mutex keeps racing first calls from opening twice; a failed open leaves instance empty, so
  // the next call tries again.
  static std::mutex mutex;
  static std::shared_ptr<Common> instance;
  const std::lock_guard lock(mutex);
  if (!instance) {
    Result<std::shared_ptr<Common>> opened = open(databasePath());
    if (!opened) return opened.error();
    instance = std::move(*opened);
  }
  return instance;
}

const Bytes& Common::proxyRecordKey() {
  // Converted once, on first use, and kept for the life of the process.
  static const Bytes key = Converter::hexToUInt8s(PROXY_RECORD_KEY_HEX);
  return key;
}

Result<std::optional<std::string>> Common::text(std::string_view name) const {
  auto value = store_->get(name);
  if (!value) return value.error();
  // A missing key is not an error and gives an empty optional; a stored integer is given as
  // decimal text, and any other kind also gives empty.
  if (!*value) return std::optional<std::string>{};
  if (const auto* text = std::get_if<std::string>(&**value)) return std::optional<std::string>(*text);
  if (const auto* number = std::get_if<std::int64_t>(&**value)) return std::optional<std::string>(std::to_string(*number));
  return std::optional<std::string>{};
}

Result<bool> Common::boolean(std::string_view name) const {
  auto value = store_->get(name);
  if (!value) return value.error();
  // A missing key reads as false; an integer is true when non-zero, and text goes through
  // textIsTrue.
  if (!*value) return false;
  if (const auto* flag = std::get_if<bool>(&**value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&**value)) return *number != 0;
  if (const auto* text = std::get_if<std::string>(&**value)) return textIsTrue(*text);
  return false;
}

Result<std::int64_t> Common::integer(std::string_view name) const {
  auto value = store_->get(name);
  if (!value) return value.error();
  // A missing key reads as 0; true gives 1, and text that is not a whole integer gives 0.
  if (!*value) return std::int64_t{0};
  if (const auto* number = std::get_if<std::int64_t>(&**value)) return *number;
  if (const auto* flag = std::get_if<bool>(&**value)) return std::int64_t{*flag ? 1 : 0};
  if (const auto* text = std::get_if<std::string>(&**value)) return textAsInteger(*text);
  return std::int64_t{0};
}

Result<std::optional<Bytes>> Common::data(std::string_view name) const {
  auto value = store_->get(name);
  if (!value) return value.error();
  if (*value) {
    // The fetched value is a local copy, so its bytes can be moved out.
    if (auto* bytes = std::get_if<Bytes>(&**value)) return std::optional<Bytes>(std::move(*bytes));
  }
  return std::optional<Bytes>{};
}

Result<std::optional<SettingsDate>> Common::date(std::string_view name) const {
  auto value = store_->get(name);
  if (!value) return value.error();
  if (*value) {
    if (const auto* stored = std::get_if<SettingsDate>(&**value)) return std::optional<SettingsDate>(*stored);
  }
  return std::optional<SettingsDate>{};
}

std::error_code Common::setText(std::string_view name, std::string_view value) {
  return store_->set(name, std::string(value));
}
std::error_code Common::setBoolean(std::string_view name, bool value) { return store_->set(name, value); }
std::error_code Common::setInteger(std::string_view name, std::int64_t value) { return store_->set(name, value); }
std::error_code Common::setData(std::string_view name, ByteView value) {
  return store_->set(name, Bytes(value.begin(), value.end()));
}
std::error_code Common::setDate(std::string_view name, SettingsDate value) { return store_->set(name, value); }
std::error_code Common::remove(std::string_view name) { return store_->remove(name); }

Result<std::string> Common::textOr(std::string_view name, std::string_view fallback) const {
  auto stored = text(name);
  if (!stored) return stored.error();
  // An empty stored string also takes the fallback, so setting a name to "" never overrides the
  // default.
  if (!*stored || (*stored)->empty()) return std::string(fallback);
  return std::move(**stored);
}

Result<std::string> Common::username() { return textOr(key::USERNAME, DEFAULT_USERNAME); }
Result<std::string> Common::password() { return textOr(key::PASSWORD, DEFAULT_PASSWORD); }

Result<bool> Common::obfuscateVelunPacketHeader() { return boolean(key::OBFUSCATE_HEADER); }
Result<bool> Common::autoReconnect() { return boolean(key::AUTO_RECONNECT); }
Result<bool> Common::isAutoReconnect() { return boolean(key::IS_AUTO_RECONNECT); }
Result<bool> Common::useDummyRelay() { return boolean(key::USE_DUMMY_RELAY); }

std::error_code Common::saveToken(const ClientTokenData& token) {
  // Encoding cannot fail: text that is not UTF-8 is repaired on the way out.
  return setData(key::TOKEN, asBytes(token.encode()));
}

Result<std::optional<ClientTokenData>> Common::loadToken() {
  auto bytes = data(key::TOKEN);
  if (!bytes) return bytes.error();
  if (!*bytes) return std::optional<ClientTokenData>{};
  const std::optional<Json> json = parseJson(ByteView(**bytes));
  // A token that is not a JSON object is logged and treated as absent instead of failing the call.
  if (!json || !json->is_object()) {
    printLine("ClientTokenData Decoding failed.");
    return std::optional<ClientTokenData>{};
  }
  return std::optional<ClientTokenData>(ClientTokenData::fromJson(*json));
}

Result<std::string> Common::deviceIdentifier() {
  std::string identifier;
  // The check for a stored identifier and the write of a new one run in one transaction, so later
  // calls get back the identifier made by the first.
  const std::error_code error = store_->transaction([&]() -> std::error_code {
    auto stored = text(key::DEVICE_UUID);
    if (!stored) return stored.error();
    if (*stored) {
      identifier = std::move(**stored);
      return {};
    }
    identifier = randomUuidString();
    return setText(key::DEVICE_UUID, identifier);
  });
  if (error) return error;
  return identifier;
}

std::error_code Common::saveReply(const Reply0x02Data& reply) {
  // Every key is written inside one transaction, and the lambda returns the error of the first
  // failing write.
  return store_->transaction([&]() -> std::error_code {
    if (auto error = setText(key::REPLY, reply.encode())) return error;
    if (auto error = setInteger(key::PLAN, reply.plan)) return error;
    if (reply.token) {
      if (auto error = saveToken(*reply.token)) return error;
    }
    // A missing or empty coupon leaves any earlier coupon in place.
    if (reply.myCoupon && !reply.myCoupon->empty()) {
      if (auto error = setText(key::MY_COUPON, *reply.myCoupon)) return error;
    }
    // Expirations arrive in milliseconds and are stored as whole-second dates.
    if (auto error = setDate(key::ACCOUNT_EXPIRATION, secondsSince1970(reply.accountExpire))) return error;
    if (auto error = setDate(key::PROMOTION_EXPIRATION, secondsSince1970(reply.promotionExpire))) return error;
    // A choice the user may change is left alone.
    if (!reply.canUserModifyPersistentConnection) {
      if (auto error = setBoolean(key::OBFUSCATE_HEADER, reply.persistentConnection)) return error;
    }
    if (!reply.canUserModifyReconnection) {
      if (auto error = setBoolean(key::AUTO_RECONNECT, reply.reconnection)) return error;
    }
    return {};
  });
}

Result<std::optional<Reply0x02Data>> Common::loadReply() {
  auto stored = text(key::REPLY);
  if (!stored) return stored.error();
  if (!*stored || (*stored)->empty()) return std::optional<Reply0x02Data>{};
  Result<Reply0x02Data> reply = Reply0x02Data::decode(**stored);
  // A stored reply that no longer decodes is treated as absent rather than as an error.
  if (!reply) return std::optional<Reply0x02Data>{};
  return std::optional<Reply0x02Data>(std::move(*reply));
}

Result<std::optional<SettingsDate>> Common::accountExpiration() { return date(key::ACCOUNT_EXPIRATION); }
Result<std::optional<SettingsDate>> Common::promotionExpiration() { return date(key::PROMOTION_EXPIRATION); }

Result<bool> Common::isFirstRun() {
  bool first = false;
  const std::error_code error = store_->transaction([&]() -> std::error_code {
    auto stored = text(key::FIRST_RUN);
    if (!stored) return stored.error();
    // True only when the marker was never stored; the marker is written on every call, so later
    // calls see false.
    first = !stored->has_value();
    return setText(key::FIRST_RUN, FIRST_RUN_DONE);
  });
  if (error) return error;
  return first;
}

Result<std::string> Common::appVersionCode() { return velun::appVersionCode(); }

std::int64_t Common::storedMtu() const {
  auto value = integer(key::MTU);
  // A store error reads as 0 here, the same as a missing MTU.
  return value ? *value : 0;
}

}  // namespace velun

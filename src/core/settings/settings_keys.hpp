/*
 * Names the rows of the shared settings table that Common reads and writes. Each string is the
 * stored key itself, so changing one leaves any value already in the file under the old name,
 * unread.
 */
#pragma once
// The keys of the shared settings.
#include <string_view>

namespace velun::settings_key {

inline constexpr std::string_view USERNAME = "username";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view TOKEN = "token";
// The constant's name and the stored key differ; lookups use only the string "uuid".
inline constexpr std::string_view DEVICE_UUID = "uuid";
inline constexpr std::string_view REPLY = "reply0x02";
inline constexpr std::string_view PLAN = "plan";
inline constexpr std::string_view MY_COUPON = "mycoupon";
inline constexpr std::string_view ACCOUNT_EXPIRATION = "accountexpiration";
inline constexpr std::string_view PROMOTION_EXPIRATION = "promotionexpiration";
inline constexpr std::string_view OBFUSCATE_HEADER = "obfuscateVelunPacketHeader";
inline constexpr std::string_view AUTO_RECONNECT = "autoReconnect";
inline constexpr std::string_view IS_AUTO_RECONNECT = "isAutoReconnect";
inline constexpr std::string_view PERSISTENT_CONNECTION = "persistentConnection";
inline constexpr std::string_view USE_DUMMY_RELAY = "useDummyRelay";
inline constexpr std::string_view CLIENT_COUNTRY_CODE = "clientCountryCode";
inline constexpr std::string_view MTU = "mtu";
inline constexpr std::string_view PROXY_IMPORTED = "proxyImported";
inline constexpr std::string_view PROXY_URL = "proxyurl";
inline constexpr std::string_view PROXY_URL_2 = "proxyurl2";
inline constexpr std::string_view IOS_USER_ID = "IOSUserID";
// Common::FIRST_RUN_DONE is a separate literal that starts with this same text, so renaming the
// key does not change that constant.
inline constexpr std::string_view FIRST_RUN = "firstrun_2";

}  // namespace velun::settings_key

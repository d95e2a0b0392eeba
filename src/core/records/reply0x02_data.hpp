#pragma once
// The dispatcher's answer to a REQUEST0x02: whether the account may connect, the
// entry relays, the client token, expiry dates and the custom proxy. It is also
// stored as "reply0x02" in the shared settings, so this form is a storage format too.
//
// Keys, in read and write order (all written, absent values as null, "pp" only when present):
//   "rc" "rc2" "r" "ct" "ae" "pe" "cve" "c" "oca" "p" "pr" "pc" "pp" "cumpc" "pcn" "cumr" "rcn"
// "pcn" is read only when "cumpc" is false, "rcn" only when "cumr" is false.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/crypto/public_key.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/reply_code.hpp"

namespace velun {

struct Reply0x02Data {
  ReplyCode replyCode = ReplyCode::REPLYCODE_UNKNOWN_ERROR;
  ReplyCode2 replyCode2 = ReplyCode2::REPLYCODE2_NOT_DEFINED;
  std::optional<std::vector<ConnectorData>> entryRelays;
  std::optional<ClientTokenData> token;
  std::int64_t accountExpire = 0;
  std::int64_t promotionExpire = 0;
  std::int64_t clientVersionExpire = 0;
  std::optional<std::string> myCoupon;
  bool othersCouponApplied = false;
  std::int64_t plan = 0;
  std::optional<std::string> customProxy;
  std::optional<std::string> customProxyCookie;
  std::optional<PublicKey> customProxyPublicKey;
  bool canUserModifyPersistentConnection = false;
  bool persistentConnection = false;
  bool canUserModifyReconnection = true;
  bool reconnection = false;

  // The default reply is the one above: unknown error, nothing granted.

  static constexpr std::int64_t CLIENT_VERSION_NEVER_EXPIRES = std::numeric_limits<std::int64_t>::max();
  static constexpr std::string_view CUSTOM_PROXY_KEY_ERROR_LINE = "Custom proxy public key error: ";

  // Strict: the first missing required key, wrong type or unlisted code fails. A
  // custom proxy key that cannot be read only leaves the key absent, with a line.
  static Result<Reply0x02Data> fromJson(const Json& json);
  static Result<Reply0x02Data> decode(std::string_view text);

  OrderedJson toJson() const;
  std::string encode() const;

  bool operator==(const Reply0x02Data&) const = default;
};

}  // namespace velun

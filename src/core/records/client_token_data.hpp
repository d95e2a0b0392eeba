#pragma once
// The signed token that proves an account's rights to the relays. The client never
// interprets it: it carries it unchanged to the tunnel and into the hellos.
//
// {"s":signature?,"tc":timeCreated,"te":timeExpire,"a":accountType,"g":groupId,
//  "m":maxSessionMinutes,"sv":skipValidation,"v":version,"sg":selfGenerated,"u":uuid|null}
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/json_reader.hpp"

#include "core/crypto/wipe.hpp"

namespace velun {

struct ClientTokenData {
  std::optional<std::string> signature;
  std::int64_t timeCreated = 0;
  std::int64_t timeExpire = std::numeric_limits<std::int64_t>::max();
  std::int8_t accountType = 1;
  std::int32_t groupId = -1;
  std::int64_t maxSessionMinutes = 30;
  bool skipValidation = false;
  std::int32_t version = 1;
  bool selfGenerated = false;
  std::optional<std::string> uuid;

  static constexpr std::string_view FAILURE_LINE = "parsing Token Error.";

  // Never fails: reading stops at the first bad key, prints FAILURE_LINE and keeps
  // the fields read so far with the defaults for the rest.
  static ClientTokenData fromJson(const Json& json);
  static ClientTokenData decode(std::string_view text);

  OrderedJson toJson() const;
  std::string encode() const;

  bool operator==(const ClientTokenData&) const = default;

  // The signature is what makes the token a credential: no copy leaves it behind.
  ~ClientTokenData() { wipe(signature); }
};

}  // namespace velun

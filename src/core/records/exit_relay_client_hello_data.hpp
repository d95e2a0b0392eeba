#pragma once
// The hello that travels through the entry relay to the exit relay. Written as
//   {"ch": client hello object, "t": client token object, "v", "c", "r", ["rts"]}
// "rts" joins the reconnection tokens as lower-case hex, each followed by one space.
// fromJson is for the relay side.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/json_reader.hpp"

namespace velun {

struct ExitRelayClientHelloData {
  static constexpr std::string_view DEFAULT_EXIT_RELAY_COUNTRY_CODE = "64";

  // Everything absent or 0, data type UNKNOWN, version 2.
  ClientHelloData clientHelloData{std::nullopt, 0, ClientHelloData::DataType::UNKNOWN, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, 0, 0, 0, 2};
  std::string exitRelayCountryCode{DEFAULT_EXIT_RELAY_COUNTRY_CODE};
  std::int64_t exitRelayRegionCode = 0;
  std::int64_t version = 1;
  ClientTokenData token;
  std::optional<std::string> reconnectionTokensString;        // not encoded
  std::optional<std::vector<SignedBytes>> reconnectionTokens;
  std::optional<VelunSessionKey> velunSessionKeyCR;           // not encoded

  OrderedJson toJson() const;
  std::string encode() const;

  // Strict; "rts" is split at spaces and each part read as hex.
  static Result<ExitRelayClientHelloData> fromJson(const Json& json);
  static Result<ExitRelayClientHelloData> decode(ByteView bytes);

  static std::string encodeReconnectionTokens(const std::vector<SignedBytes>& tokens);
  static std::optional<std::vector<SignedBytes>> decodeReconnectionTokens(std::string_view text);
};

}  // namespace velun

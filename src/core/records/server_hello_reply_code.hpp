#pragma once
// A relay's answer to a hello; only REPLY_CODE_SUCCESS lets a handshake go on.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velun {

enum class ServerHelloReplyCode : int {
  REPLY_CODE_SUCCESS = 0,
  REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION = 1,
  REPLY_CODE_TOKEN_EXPIRED = 2,
  REPLY_CODE_TOKEN_SIGNATURE_NOT_VALID = 3,
  REPLY_CODE_TOKEN_AUTHENTICATION_FAILED = 4,
  REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED = 5,
  REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED = 6,
  REPLY_CODE_HANDSHAKEPACKET3_FAILED = 7,
};

std::optional<ServerHelloReplyCode> serverHelloReplyCodeFromRaw(std::int64_t raw);
// The case name, as messages quote it.
std::string_view caseName(ServerHelloReplyCode code);

}  // namespace velun

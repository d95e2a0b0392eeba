/*
 * Turns raw reply-code integers into ServerHelloReplyCode values, and values into their case names
 * for messages.
 */
#include "core/records/server_hello_reply_code.hpp"

namespace velun {

std::optional<ServerHelloReplyCode> serverHelloReplyCodeFromRaw(std::int64_t raw) {
  // The range matches the eight cases, 0 to 7, so the cast below never yields a value outside the
  // enum.
  if (raw < 0 || raw > 7) return std::nullopt;
  return static_cast<ServerHelloReplyCode>(raw);
}

std::string_view caseName(ServerHelloReplyCode code) {
  switch (code) {
    case ServerHelloReplyCode::REPLY_CODE_SUCCESS: return "REPLY_CODE_SUCCESS";
    case ServerHelloReplyCode::REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION:
      return "REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION";
    case ServerHelloReplyCode::REPLY_CODE_TOKEN_EXPIRED: return "REPLY_CODE_TOKEN_EXPIRED";
    case ServerHelloReplyCode::REPLY_CODE_TOKEN_SIGNATURE_NOT_VALID: return "REPLY_CODE_TOKEN_SIGNATURE_NOT_VALID";
    case ServerHelloReplyCode::REPLY_CODE_TOKEN_AUTHENTICATION_FAILED: return "REPLY_CODE_TOKEN_AUTHENTICATION_FAILED";
    case ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED: return "REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED";
    case ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED: return "REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED";
    case ServerHelloReplyCode::REPLY_CODE_HANDSHAKEPACKET3_FAILED: return "REPLY_CODE_HANDSHAKEPACKET3_FAILED";
  }
  // Reached only for a value outside the cases, such as an integer cast straight to the enum
  // without serverHelloReplyCodeFromRaw.
  return "UNKNOWN";
}

}  // namespace velun

#pragma once
// The request target of a client's WebSocket upgrade. The handshake's target
// authenticates the client:
//   /velunvpn?sessionToken=ID&clientTokenCompressed=false&clientToken=BASE64
// The base64 text of the token's JSON travels unescaped ('+', '/', '=' as they are);
// the keys may come in any order, each once.
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/records/client_token_data.hpp"

namespace velun::reference {

inline constexpr std::string_view WSS_HANDSHAKE_PATH = "/velunvpn";

struct WssHandshakeTarget {
  std::string sessionToken;
  Bytes clientTokenJson;
  ClientTokenData clientToken;
};

Result<WssHandshakeTarget> parseWssHandshakeTarget(std::string_view target);

// The data WebSocket of a WSS tunnel: /velunvpn?sessionToken=ID, the installation
// identifier that the handshake's target carried too. Gives ID.
Result<std::string> parseWssDataTarget(std::string_view target);

}  // namespace velun::reference

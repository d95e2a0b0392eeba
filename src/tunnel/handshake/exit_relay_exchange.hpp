#pragma once
// The exchange with the exit relay, shared by the UDP and the WebSocket handshakes:
// the exit relay hello with a fresh P-384 key pair, and the checks of its answer
// (certificate chained to the intermediate, signature by the certificate's key).
#include <optional>
#include <string>

#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/handshake_types.hpp"
#include "core/records/server_hello_data.hpp"
#include "tunnel/handshake/handshake_result.hpp"

namespace velun {

struct ExitRelayHello {
  std::string json;    // the ExitRelayClientHelloData
  Bytes privateKey;    // X9.63, for the exit key block
  Bytes clientRandom;  // 32 bytes
  ~ExitRelayHello() { wipe(privateKey); }
};

// Needs the connector's selected server; the token is sent as it is.
std::optional<ExitRelayHello> makeExitRelayHello(const ConnectorData& connector, const ClientTokenData& token,
                                                 ConnectionError& failure);

struct ExitRelayOutcome {
  VelunSessionKey velunSessionKey2;
  std::int32_t clientId = 0;
  std::optional<std::string> countryCode;
  bool enforceSwitchConnectionEveryFewMinutes = false;
};

// The reply code is checked only when checkReplyCode is set (the WebSocket path does
// not look at it; the certificate and signature checks decide there).
std::optional<ExitRelayOutcome> acceptExitServerHello(const ServerHelloData& hello, const ExitRelayHello& sent,
                                                      bool checkReplyCode, ConnectionError& failure);

}  // namespace velun

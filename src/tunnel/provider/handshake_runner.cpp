/*
 * Runs one handshake over the transport the connector selects and turns its result into a
 * HandshakeOutcome. UDP goes through HandshakeUtils; WSS and WSS_UDP both go through
 * HandshakeUtilsWS, whose WebSocket is handed on only when the handshake succeeded and the socket
 * is still open. A success without a client id above 0 counts as a failure, and any WebSocket left
 * with a failed outcome is closed.
 */
#include "tunnel/provider/handshake_runner.hpp"

#include <boost/asio/ssl/context.hpp>

#include "core/base/log.hpp"
#include "tunnel/handshake/handshake_utils_ws.hpp"

namespace velun::tunnel {

boost::asio::awaitable<HandshakeOutcome> runHandshake(boost::asio::any_io_executor executor,
                                                      const ProviderConfiguration& configuration,
                                                      const HandshakeRunnerContext& context) {
  const ConnectorData& connector = configuration.connector;
  HandshakeOutcome outcome;
  // Starts as an error, so a handshake branch that set nothing still reads as a failure below.
  Result<HandshakeResult> result = HandshakeError::sessionIsNull;
  std::optional<ConnectionError> failure;
  if (connector.selectedProtocol == TransferProtocol::UDP) {
    HandshakeUtils utils(executor, configuration.clientToken, VPNType::twoVPNNodes, connector, context.common,
                         context.options);
    result = co_await utils.performHandshake();
    failure = utils.lastFailure();
  } else {
    log::out("start handShakeWSS");
    auto utils = std::make_shared<HandshakeUtilsWS>(executor, configuration.clientToken,
                                                    configuration.clientTokenJSON, connector,
                                                    *connector.selectedProtocol, context.common,
                                                    context.tlsContext ? context.tlsContext() : nullptr,
                                                    context.options);
    result = co_await utils->performHandshake();
    failure = utils->lastFailure();
    // Kept only while it is open; a closed socket is of no use to the caller and is simply
    // dropped.
    if (result && utils->webSocketClient() && utils->webSocketClient()->opened()) {
      outcome.webSocket = utils->webSocketClient();
    }
  }
  if (!result) {
    // The utility's recorded connection failure describes the cause better than the result's error
    // code, so it wins when present.
    outcome.failure = "handshake failed: " + (failure ? failure->description() : result.error().message());
  } else if (result->clientId <= 0) {
    outcome.failure = "handshake failed: the relay assigned no client id";
  } else {
    outcome.result = std::move(*result);
  }
  // Reached after a failed handshake or a zero or negative client id: the caller gets no keys, so
  // the WebSocket is closed here.
  if (!outcome.result && outcome.webSocket) {
    outcome.webSocket->close();
    outcome.webSocket.reset();
  }
  co_return outcome;
}

}  // namespace velun::tunnel

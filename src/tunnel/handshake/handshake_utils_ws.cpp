/*
 * Runs the handshake over a TLS WebSocket. The entry relay URL carries the installation id and the
 * base64 client token. performHandshake creates the client, registers a failure callback and a
 * state observer, connects, and waits on a shared Exchange until the deadline. When the client
 * reports opened, the observer builds and sends the exit relay hello once; when it reports
 * handshaked, the wait ends. The server hello is then decoded and checked. The entry relay's
 * 16-byte key becomes both encryption keys of the first session key.
 */
#include "tunnel/handshake/handshake_utils_ws.hpp"

#include "core/base/log.hpp"
#include "core/crypto/base64.hpp"
#include "core/records/server_hello_data.hpp"
#include "tunnel/handshake/deadline_signal.hpp"
#include "tunnel/handshake/exit_relay_exchange.hpp"

namespace velun {
namespace {

namespace asio = boost::asio;
using tunnel::WebSocketClient;
using tunnel::WebSocketClientState;

constexpr std::size_t kAesKeyLength = 16;

ConnectionError exitError(std::string message) {
  return {ConnectionError::Kind::ExitRelayError, std::move(message)};
}

// Shared between performHandshake and the client's callbacks, which may outlive it.
struct Exchange {
  Exchange(const asio::any_io_executor& executor, ConnectorData connectorData, ClientTokenData token)
      : done(executor), connector(std::move(connectorData)), clientToken(std::move(token)) {}
  DeadlineSignal done;
  ConnectorData connector;
  ClientTokenData clientToken;
  // attempted ensures the exit hello is built and sent at most once, even if the opened state is
  // reported again.
  bool attempted = false;
  std::optional<ExitRelayHello> sent;
  std::optional<ConnectionError> failure;
};

}  // namespace

HandshakeUtilsWS::HandshakeUtilsWS(asio::any_io_executor executor, ClientTokenData clientTokenData,
                                   Bytes clientTokenJSON, ConnectorData connectorData,
                                   TransferProtocol transferProtocol, std::shared_ptr<Common> common,
                                   std::shared_ptr<asio::ssl::context> tls, HandshakeOptions options)
    : executor_(std::move(executor)),
      clientTokenData_(std::move(clientTokenData)),
      clientTokenJSON_(std::move(clientTokenJSON)),
      connectorData_(std::move(connectorData)),
      transferProtocol_(transferProtocol),
      common_(std::move(common)),
      tls_(std::move(tls)),
      options_(std::move(options)) {}

std::optional<std::string> HandshakeUtilsWS::makeUrl(const ConnectorData& connector, std::string_view installationId,
                                                     ByteView clientTokenJSON) {
  if (!connector.geoInfo) return std::nullopt;
  const std::optional<std::string> host = connector.geoInfo->relayAddress();
  if (!host) return std::nullopt;
  return "wss://" + *host + ":" + std::to_string(connector.wssPort) + "/velunvpn?sessionToken=" +
         std::string(installationId) + "&clientTokenCompressed=false&clientToken=" + base64::encode(clientTokenJSON);
}

asio::awaitable<Result<HandshakeResult>> HandshakeUtilsWS::performHandshake() {
  lastFailure_.reset();
  const auto failWith = [this](ConnectionError error) -> Result<HandshakeResult> {
    log::system("handshake with the relays failed: ", error.description());
    // Every failure also closes the WebSocket client, so it does not stay open after the call
    // returns.
    if (webSocketClient_) webSocketClient_->close();
    lastFailure_ = std::move(error);
    return HandshakeError::sessionIsNull;
  };

  Result<std::string> installationId = common_->deviceIdentifier();
  if (!installationId) {
    co_return failWith({ConnectionError::Kind::OtherConnectionError, "the shared settings cannot be read"});
  }
  const std::optional<std::string> url = makeUrl(connectorData_, *installationId, clientTokenJSON_);
  if (!url) co_return failWith({ConnectionError::Kind::EntryRelayError, "the entry relay has no usable address"});

  tunnel::WebSocketClientOptions clientOptions;
  clientOptions.tls = tls_;
  clientOptions.prepareSocket = options_.prepareSocket;
  webSocketClient_ = WebSocketClient::create(executor_, *url, std::move(clientOptions));
  // The installation id is set as the token's uuid before the token is copied into the Exchange,
  // so the exit hello carries it.
  clientTokenData_.uuid = *installationId;
  auto exchange = std::make_shared<Exchange>(executor_, connectorData_, clientTokenData_);
  // A connection that fails (TLS refused, relay gone) ends the wait at once.
  webSocketClient_->onFailure([exchange](std::error_code ec) {
    exchange->failure = ConnectionError{ConnectionError::Kind::EntryRelayError, "WebSocket failed: " + ec.message()};
    exchange->done.signal();
  });
  const bool connected = webSocketClient_->connect();
  webSocketClient_->setState(connected ? WebSocketClientState::opened : WebSocketClientState::invalid);
  if (connected) webSocketClient_->startHandshakeReceiveLoop();

  std::weak_ptr<WebSocketClient> weakClient = webSocketClient_;
  // The client is captured weakly, so the callback stored in the client does not keep the client
  // alive; if the client is already gone, nothing is sent.
  webSocketClient_->observeState([exchange, weakClient](WebSocketClientState state) {
    const auto client = weakClient.lock();
    switch (state) {
      case WebSocketClientState::opened: {
        if (exchange->attempted || !client) return;
        exchange->attempted = true;
        ConnectionError failure;
        exchange->sent = makeExitRelayHello(exchange->connector, exchange->clientToken, failure);
        if (!exchange->sent) {
          log::out("connectWithExitRelayThroughEntryRelay error: ", failure.message);
          exchange->failure = std::move(failure);
          exchange->done.signal();
          return;
        }
        if (client->hasTask()) client->sendText(exchange->sent->json);
        return;
      }
      // handshaked only ends the wait; whether a server hello actually arrived is checked after
      // the wait.
      case WebSocketClientState::handshaked: exchange->done.signal(); return;
      case WebSocketClientState::closed: log::out("observeValue: closed"); return;
      case WebSocketClientState::invalid: log::out("observeValue: invalid"); return;
    }
  });

  if (!connected) {
    co_return failWith({ConnectionError::Kind::EntryRelayError, "the WebSocket address is not usable: " + *url});
  }

  const bool settled = co_await exchange->done.wait(options_.deadline);
  // A failure recorded in time wins over a server hello that may also be present.
  if (exchange->failure) co_return failWith(std::move(*exchange->failure));
  if (!settled || !webSocketClient_->serverHello() || !exchange->sent) {
    co_return failWith({ConnectionError::Kind::EntryRelayError, "no server hello from the relay in time"});
  }

  Result<ServerHelloData> hello = ServerHelloData::decode(asBytes(*webSocketClient_->serverHello()));
  // With WSS_UDP, the WebSocket is closed once the hello has been read; otherwise it is left open.
  if (transferProtocol_ == TransferProtocol::WSS_UDP) webSocketClient_->close();
  if (!hello) co_return failWith(exitError("exit relay server hello does not decode: " + hello.error().message()));
  ConnectionError failure;
  std::optional<ExitRelayOutcome> outcome = acceptExitServerHello(*hello, *exchange->sent, false, failure);
  if (!outcome) co_return failWith(std::move(failure));
  // Exactly 16 bytes are required, the length of an AES-128 key.
  if (!hello->aesForVelunHeader || hello->aesForVelunHeader->size() != kAesKeyLength) {
    co_return failWith(exitError("server hello without the entry relay's 16-byte key"));
  }
  HandshakeResult result{
      VelunSessionKey(std::nullopt, std::nullopt, *hello->aesForVelunHeader, *hello->aesForVelunHeader, std::nullopt,
                      std::nullopt),
      std::move(outcome->velunSessionKey2), outcome->clientId, std::move(outcome->countryCode),
      outcome->enforceSwitchConnectionEveryFewMinutes};
  // Settings are written only after every check has passed.
  storeHandshakeSettings(*common_, result);
  co_return result;
}

}  // namespace velun

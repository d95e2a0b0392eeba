#pragma once
// The handshake over a secure WebSocket to the entry relay: the client token travels
// in the URL, the exit relay hello as a text message, the exit relay's server hello
// comes back as one text message. The TLS connection protects the entry leg, so the
// entry key block is the relay-chosen key alone. Bounded by 10 seconds overall; a
// connection that fails or closes ends it at once.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/wipe.hpp"
#include "core/base/result.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/handshake_types.hpp"
#include "core/records/transfer_protocol.hpp"
#include "core/settings/common.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace velun {

class HandshakeUtilsWS {
 public:
  HandshakeUtilsWS(boost::asio::any_io_executor executor, ClientTokenData clientTokenData, Bytes clientTokenJSON,
                   ConnectorData connectorData, TransferProtocol transferProtocol, std::shared_ptr<Common> common,
                   std::shared_ptr<boost::asio::ssl::context> tls, HandshakeOptions options = {});
  ~HandshakeUtilsWS() { wipe(clientTokenJSON_); }

  // "wss://" host ":" wssPort "/velunvpn?sessionToken=" uuid
  //   "&clientTokenCompressed=false&clientToken=" base64(clientTokenJSON), nothing escaped.
  static std::optional<std::string> makeUrl(const ConnectorData& connector, std::string_view installationId,
                                            ByteView clientTokenJSON);

  boost::asio::awaitable<Result<HandshakeResult>> performHandshake();

  // After a WSS handshake the WebSocket stays open; after WSS_UDP or a failure it is closed.
  const std::shared_ptr<tunnel::WebSocketClient>& webSocketClient() const { return webSocketClient_; }
  const std::optional<ConnectionError>& lastFailure() const { return lastFailure_; }

 private:
  boost::asio::any_io_executor executor_;
  ClientTokenData clientTokenData_;
  Bytes clientTokenJSON_;
  ConnectorData connectorData_;
  TransferProtocol transferProtocol_;
  std::shared_ptr<Common> common_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HandshakeOptions options_;
  std::shared_ptr<tunnel::WebSocketClient> webSocketClient_;
  std::optional<ConnectionError> lastFailure_;
};

}  // namespace velun

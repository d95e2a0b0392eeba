#pragma once
// One handshake of the tunnel's protocol (UDP; WSS and WSS_UDP over a secure
// WebSocket), with the outcome in words when it fails. Used for the first keys and
// for every new set of keys later.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings/common.hpp"
#include "tunnel/handshake/handshake_result.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/provider/provider_configuration.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velun::tunnel {

struct HandshakeOutcome {
  std::optional<HandshakeResult> result;  // present only with a client id above 0
  std::string failure;                    // why not, in words
  // After WSS the handshake's WebSocket stays open (relays expect it); none otherwise.
  std::shared_ptr<WebSocketClient> webSocket;
};

struct HandshakeRunnerContext {
  std::shared_ptr<Common> common;
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext;
  HandshakeOptions options;
};

boost::asio::awaitable<HandshakeOutcome> runHandshake(boost::asio::any_io_executor executor,
                                                      const ProviderConfiguration& configuration,
                                                      const HandshakeRunnerContext& context);

}  // namespace velun::tunnel

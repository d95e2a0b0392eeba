#pragma once
// The UDP handshake on the event loop: one connected UDP socket to the entry relay,
// the exchange of UdpHandshake, and an overall bound of 10 seconds within which a
// lost datagram is sent again (fresh messages, short pauses that grow). A failure that is
// known (an error reply, a failed check, an undecodable hello) ends it at once. The
// caller sees HandshakeError::sessionIsNull; the reason is logged and kept in
// lastFailure() for the daemon's status.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/result.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/handshake_types.hpp"
#include "core/settings/common.hpp"
#include "tunnel/handshake/handshake_result.hpp"

namespace velun {

struct HandshakeOptions {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  // UDP: with no answer after firstRetry, the handshake sends again with fresh
  // messages; the pause doubles up to maxRetry, all inside the deadline.
  std::chrono::steady_clock::duration firstRetry = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration maxRetry = std::chrono::seconds(1);
  // Called with each outer socket before it connects (the daemon's routing mark).
  std::function<void(int)> prepareSocket;
};

class HandshakeUtils {
 public:
  HandshakeUtils(boost::asio::any_io_executor executor, ClientTokenData clientTokenData, VPNType vpnType,
                 ConnectorData connectorData, std::shared_ptr<Common> common, HandshakeOptions options = {});

  // On success the shared settings receive "clientCountryCode" and "isAutoReconnect".
  boost::asio::awaitable<Result<HandshakeResult>> performHandshake();

  const std::optional<ConnectionError>& lastFailure() const { return lastFailure_; }

 private:
  boost::asio::any_io_executor executor_;
  ClientTokenData clientTokenData_;
  VPNType vpnType_;
  ConnectorData connectorData_;
  std::shared_ptr<Common> common_;
  HandshakeOptions options_;
  std::optional<ConnectionError> lastFailure_;
};

// The entry relay's UDP endpoint: the connector's relay address and UDP port; none
// without an address that parses or with a port outside 0..65535.
std::optional<boost::asio::ip::udp::endpoint> relayUdpEndpoint(const ConnectorData& connector);

// Records what a handshake learnt: the shared settings, and the key log when one is asked for.
void storeHandshakeSettings(Common& common, const HandshakeResult& result);

}  // namespace velun

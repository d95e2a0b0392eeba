#pragma once
// The tunnel inside velund: from a saved configuration to a running two-relay tunnel.
//
// Start: decode the records, build the obfuscator from the relay's key, run the
// handshake the connector's protocol calls for (UDP; WSS and WSS_UDP over a secure
// WebSocket), watch the network path, build the transport, apply the network
// settings; then forward packets until stopped. Write errors, path changes and (when
// the relay demands it) a 120-second timer rebuild the transport with the same keys.
// After the first settings the account is refreshed once (five attempts, 5 s apart).
//
// Failures are values: a start that cannot go on is cancelled with its reason, which
// velund shows as the last failure. Everything runs on the daemon's one event loop.
#include <chrono>
#include <functional>
#include <memory>

#include "core/crypto/atomic_integer.hpp"
#include "core/settings/common.hpp"
#include "tunnel/host/provider_host.hpp"

namespace boost::asio::ssl {
class context;  // kept out of this header: Asio's TLS layer needs OpenSSL's deprecated API
}

namespace velun::tunnel {

struct ProviderDependencies {
  std::shared_ptr<Common> common;
  // A TLS context that trusts the intermediate only, for the relay's WebSocket.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tlsContext;
  // Called with every outer socket before it connects (the routing mark).
  std::function<void(int)> prepareSocket;
  // One account request; reports whether the reply was a success. Empty: no refresh.
  std::function<void(std::function<void(bool)>)> refreshAccount;
  // Numbers the packets of the first key set; the process-wide counter when empty.
  // When it runs out, a new handshake brings new keys and a fresh counter for them.
  std::shared_ptr<AtomicInteger> packetCounter;

  std::chrono::steady_clock::duration handshakeDeadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration autoReconnectInterval = std::chrono::seconds(120);
  std::chrono::steady_clock::duration autoReconnectMaxDelay = std::chrono::seconds(30);
  std::chrono::steady_clock::duration refreshInterval = std::chrono::seconds(5);
  int refreshAttempts = 5;
};

std::unique_ptr<tunnel::TunnelProvider> makePacketTunnelProvider(tunnel::ProviderHost& host,
                                                                 ProviderDependencies dependencies);

tunnel::ProviderFactory packetTunnelProviderFactory(std::function<ProviderDependencies()> dependencies);

}  // namespace velun::tunnel

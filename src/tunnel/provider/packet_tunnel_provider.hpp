#pragma once
// The tunnel inside velund: from a saved configuration to a running two-relay tunnel.
//
// Start: decode the records, build the obfuscator from the relay's key, run the
// handshake the connector's protocol calls for (UDP; WSS and WSS_UDP over a secure
// WebSocket), watch the network path, build the transport, apply the network
// settings; then forward packets until stopped. After the first settings the account
// is refreshed once (five attempts, 5 s apart).
//
// Once up, the tunnel looks after itself (LivenessPolicy): transport errors, path
// changes, the relay's periodic switch, a wake from sleep and relays that fall silent
// rebuild the transport with the same keys, and when that brings no answer new
// handshakes follow with a growing pause, for as long as the tunnel runs. Meanwhile
// the host hears "reasserting" with the reason, and "connected" once the relays answer.
//
// The app message "wake" (and wake()) tells the tunnel that the machine has just
// woken, as the sleep check would; every app message is answered with its own bytes.
//
// Failures are values: a start that cannot go on is cancelled with its reason, which
// velund shows as the last failure. Everything runs on the daemon's one event loop.
#include <chrono>
#include <functional>
#include <memory>

#include "core/crypto/atomic_integer.hpp"
#include "core/settings/common.hpp"
#include "tunnel/host/provider_host.hpp"
#include "tunnel/provider/liveness_policy.hpp"
#include "tunnel/provider/sleep_detector.hpp"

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
  LivenessOptions liveness;
  // The time the machine has spent asleep (CLOCK_BOOTTIME - CLOCK_MONOTONIC).
  SleepDetector::Reading timeAsleep = systemTimeAsleep;
};

// The app message that reports a wake from sleep.
inline constexpr std::string_view WAKE_APP_MESSAGE = "wake";

std::unique_ptr<tunnel::TunnelProvider> makePacketTunnelProvider(tunnel::ProviderHost& host,
                                                                 ProviderDependencies dependencies);

tunnel::ProviderFactory packetTunnelProviderFactory(std::function<ProviderDependencies()> dependencies);

}  // namespace velun::tunnel

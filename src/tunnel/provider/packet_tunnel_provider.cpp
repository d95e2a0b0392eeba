/*
 * Runs the tunnel for the host: a Tunnel object reads the configuration, does the first handshake,
 * builds a DataPath from the keys and a transport (a UDP session for UDP and WSS_UDP, a data
 * WebSocket for WSS), then applies the tunnel's network settings, whose completion starts
 * receiving. readLoop seals packets from the TUN device and sends them; handleDatagram and
 * handleWebSocketData open what arrives and write it to the TUN device, raising flags that the
 * liveness timer feeds to LivenessPolicy. execute() carries out the policy's decisions (rebuild
 * the transport, run a new handshake, report reasserting). Coroutines hold a shared_ptr to the
 * Tunnel and callbacks a weak_ptr, and running_ gates them all; PacketTunnelProvider only forwards
 * the host's calls.
 */
#include "tunnel/provider/packet_tunnel_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "core/base/packet_buffer.hpp"
#include "core/base/spawn_policy.hpp"
#include "core/crypto/secure_random.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/provider/account_refresher.hpp"
#include "tunnel/provider/data_path.hpp"
#include "tunnel/provider/handshake_runner.hpp"
#include "tunnel/provider/path_change_tracker.hpp"
#include "tunnel/provider/provider_configuration.hpp"
#include "tunnel/provider/udp_transport.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace velun::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tunnel::ProviderHost;
using tunnel::StopReason;

// One slot of sendBuffers_ per datagram: a slot holds the IP packet at PAYLOAD_OFFSET and, after
// sealing, the whole datagram from offset 0.
constexpr std::size_t kSendBuffer = UdpTransport::DATAGRAM_CAPACITY;

// An ICMP echo reply from the tunnel's address to itself. The exit relay sends each
// inner address's replies to the client that last sent from it, so after new keys the
// client must send from its address before a download whose server only retransmits
// can go on; this packet comes back through the tunnel and the kernel drops it.
std::array<std::uint8_t, 28> addressAnnouncement() {
  // Zero-filled, so identification, flags, fragment offset and the ICMP type, code, identifier and
  // sequence stay 0.
  std::array<std::uint8_t, 28> packet{};
  const std::uint8_t address[4] = {100, 64, 0, 2};  // TUNNEL_INTERFACE_ADDRESS
  // IPv4 with a 5-word (20-byte) header.
  packet[0] = 0x45;
  // 20 bytes of IP header plus 8 of ICMP; 28 fits the low byte of the total length, the high byte
  // stays 0.
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;  // TTL
  packet[9] = 1;   // ICMP
  std::copy(std::begin(address), std::end(address), packet.begin() + 12);
  std::copy(std::begin(address), std::end(address), packet.begin() + 16);
  // The ones'-complement sum over big-endian 16-bit words; both ranges have even length. Carries
  // fold back in: a sum of 0x1ABCD becomes 0xABCD + 0x1 = 0xABCE before it is inverted.
  const auto checksum = [&](std::size_t from, std::size_t to) {
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  };
  // Computed while bytes 10 and 11 are still zero, as the checksum requires.
  const std::uint16_t header = checksum(0, 20);
  packet[10] = static_cast<std::uint8_t>(header >> 8);
  packet[11] = static_cast<std::uint8_t>(header);
  // ICMP type 0 (echo reply), code 0, identifier and sequence 0.
  const std::uint16_t icmp = checksum(20, packet.size());
  packet[22] = static_cast<std::uint8_t>(icmp >> 8);
  packet[23] = static_cast<std::uint8_t>(icmp);
  return packet;
}

std::string exitLocationOf(const ConnectorData& connector) {
  // No server selected gives an empty location; otherwise the country code followed by the region
  // number, as in a region code of 3 appended to the code.
  if (!connector.selectedServer) return {};
  return connector.selectedServer->countryCode + std::to_string(connector.selectedServer->regionCode);
}

// Owns one tunnel run. Always created through make_shared, since start() and the callbacks use
// shared_from_this and weak_from_this.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ProviderHost& host, ProviderDependencies dependencies)
      : host_(host),
        dependencies_(std::move(dependencies)),
        executor_(host.executor()),
        policy_(dependencies_.liveness),
        sleep_(dependencies_.timeAsleep),
        autoReconnectTimer_(executor_),
        trafficTimer_(executor_),
        livenessTimer_(executor_),
        refresher_(std::make_shared<AccountRefresher>(executor_, dependencies_.refreshAccount,
                                                      dependencies_.refreshInterval)),
        sendBuffers_(UdpTransport::BATCH * kSendBuffer) {}

  void start(const TunnelConfiguration& configuration) {
    // Set before the coroutine starts so its running_ checks pass; any exception in it cancels the
    // tunnel through failurePolicy.
    running_ = true;
    asio::co_spawn(executor_, startSequence(shared_from_this(), configuration), failurePolicy("the tunnel start"));
  }

  void stop(std::function<void()> completion) {
    // Before shutDown, which cancels the UDP session that sendStopSignal needs as viable; the
    // completion then runs synchronously.
    sendStopSignal();
    shutDown();
    completion();
  }

  void shutDown() {
    // Cleared first so timers, loops and posted callbacks that run later see the tunnel stopped
    // and return.
    running_ = false;
    if (session_) session_->cancel();
    if (webSocket_) webSocket_->close();
    webSocket_.reset();
    if (handshakeWebSocket_) handshakeWebSocket_->close();
    autoReconnectTimer_.cancel();
    trafficTimer_.cancel();
    livenessTimer_.cancel();
    refresher_->cancel();
  }

  // The machine has just woken: probe the relays now rather than at the next tick.
  void onWake() {
    // Before live_ there is no transport or policy running to probe.
    if (!running_ || !live_) return;
    log::system("the machine woke from sleep: probing the relays");
    execute(policy_.woke(LivenessPolicy::Clock::now()));
  }

 private:
  bool usesUdp() const {
    const auto& protocol = conf_->connector.selectedProtocol;
    // WSS_UDP carries its data over UDP; only WSS sends data over the WebSocket.
    return protocol == TransferProtocol::UDP || protocol == TransferProtocol::WSS_UDP;
  }

  // An exception out of one of the tunnel's coroutines ends this tunnel, not velund.
  FailurePolicy failurePolicy(std::string task) {
    return FailurePolicy(std::move(task), [weak = weak_from_this()](const std::string& reason) {
      // A failure reported after the Tunnel is gone is ignored.
      if (const auto tunnel = weak.lock()) tunnel->cancel(reason);
    });
  }

  void cancel(const std::string& reason) {
    // Cancelling twice reports the error to the host only once.
    if (!running_) return;
    log::system("the tunnel cannot go on: ", reason);
    shutDown();
    host_.cancelTunnelWithError(reason);
  }

  static awaitable<void> startSequence(std::shared_ptr<Tunnel> self, TunnelConfiguration configuration) {
    log::system("startTunnel");
    if (!self->dependencies_.common) {
      self->cancel("the shared settings cannot be opened");
      co_return;
    }
    Result<bool> obfuscate = self->dependencies_.common->obfuscateVelunPacketHeader();
    self->obfuscate_ = obfuscate.ok() && *obfuscate;

    ConfigurationProblem problem{};
    self->conf_ = readProviderConfiguration(configuration, problem);
    if (!self->conf_) {
      if (problem == ConfigurationProblem::undecodableRecords) {
        log::system("Decoding error when PacketTunnelProvider try to decode client token and connectorData");
        self->cancel("the client token or the connector cannot be decoded");
      } else {
        self->cancel("the configuration holds no client token or connector");
      }
      co_return;
    }
    const ConnectorData& connector = self->conf_->connector;
    // The token is a credential: only what tells runs apart goes to the log.
    const std::optional<std::string> relay = connector.geoInfo ? connector.geoInfo->relayAddress() : std::nullopt;
    log::system("tunnel to relay " + relay.value_or("(none)") + ", exit ", exitLocationOf(connector));
    if (connector.publicKey) self->obfuscator_ = Obfuscator::create(connector.publicKey->publicKeyData());

    const std::optional<TransferProtocol> protocol = connector.selectedProtocol;
    // A missing protocol compares unequal to all three, so it is rejected too and logged as
    // "none".
    if (protocol != TransferProtocol::UDP && protocol != TransferProtocol::WSS && protocol != TransferProtocol::WSS_UDP) {
      self->cancel("the relay's protocol is not one the tunnel supports: " +
                   std::string(protocol ? rawValue(*protocol) : "none"));
      co_return;
    }
    if (!connector.geoInfo || !connector.geoInfo->relayAddress()) {
      self->cancel("the connector has no relay address");
      co_return;
    }
    HandshakeOutcome outcome = co_await runHandshake(self->executor_, *self->conf_, self->handshakeContext());
    // stop() may have run during the handshake; its keys are then not installed.
    if (!self->running_) co_return;
    if (!outcome.result) {
      self->cancel(outcome.failure);
      co_return;
    }
    if (const std::error_code error = self->installKeys(std::move(outcome))) {
      self->cancel("the session keys cannot be used: " + error.message());
      co_return;
    }

    // The relay address was checked at the start, so the dereference holds.
    self->host_.reportSession({*connector.geoInfo->relayAddress(), exitLocationOf(connector),
                               std::string(rawValue(*protocol))});
    std::weak_ptr<Tunnel> weak = self;
    // Registered before live_ is set; onPathUpdate ignores updates until then.
    self->host_.watchNetworkPath([weak](const platform::PathStatus& path) {
      if (const auto tunnel = weak.lock()) tunnel->onPathUpdate(path);
    });
    // A failure of this first rebuild is posted, and the post runs after this coroutine has set
    // live_ and started the policy, so it still reaches the policy.
    self->rebuildTransport();
    self->live_ = true;
    self->policy_.start(LivenessPolicy::Clock::now());
    // Sets the reference point, so the first liveness tick measures sleep from here.
    self->sleep_.check();  // the first reading
    self->armLiveness();
    // The loops start last, once path_, the transport and the policy all exist.
    asio::co_spawn(self->executor_, readLoop(self), self->failurePolicy("the packet loop"));
    asio::co_spawn(self->executor_, reportTraffic(self), self->failurePolicy("the traffic report"));
  }

  HandshakeRunnerContext handshakeContext() const {
    HandshakeRunnerContext context;
    context.common = dependencies_.common;
    context.tlsContext = dependencies_.tlsContext;
    context.options.deadline = dependencies_.handshakeDeadline;
    context.options.prepareSocket = dependencies_.prepareSocket;
    return context;
  }

  // New keys from a handshake: a new data path (and, after WSS, the handshake's WebSocket).
  std::error_code installKeys(HandshakeOutcome outcome) {
    DataPathConfig config;
    // The counter is dependencies_.packetCounter, which renewKeys replaces before asking for new
    // keys, so those keys start numbering afresh.
    config.velunSessionKey1 = outcome.result->velunSessionKey1;
    config.velunSessionKey2 = outcome.result->velunSessionKey2;
    config.clientId = outcome.result->clientId;
    config.obfuscateVelunPacketHeader = obfuscate_;
    config.obfuscator = obfuscator_;
    config.counter = dependencies_.packetCounter;
    Result<DataPath> path = DataPath::create(std::move(config));
    if (!path) return path.error();
    // Replaces the previous DataPath; the old keys stop being used for both directions at once.
    path_.emplace(std::move(*path));
    // Only one handshake WebSocket is kept: the one from the previous handshake is closed before
    // the new one takes its place.
    if (handshakeWebSocket_) handshakeWebSocket_->close();
    handshakeWebSocket_ = std::move(outcome.webSocket);
    if (handshakeWebSocket_) {
      // Only logged: losing the handshake WebSocket is not treated as a transport failure.
      handshakeWebSocket_->onFailure([](std::error_code ec) {
        log::system("the relay closed the handshake WebSocket: ", ec.message());
      });
    }
    return {};
  }

  // The transport is replaced, never repaired.
  void rebuildTransport() {
    if (usesUdp()) {
      recreateUdpSession();
    } else {
      recreateWebSocket();
    }
  }

  // A new UDP session to the same relay, then the settings (which arm its receive side).
  void recreateUdpSession() {
    if (session_) {
      // The old session's byte counts are kept in retiredBytes_, so the reported totals keep
      // growing across rebuilds.
      session_->cancel();
      retiredBytes_.first += session_->bytesReceived();
      retiredBytes_.second += session_->bytesSent();
    }
    session_.reset();
    const auto endpoint = relayUdpEndpoint(conf_->connector);
    if (!endpoint) {
      log::system("the relay has no usable address or UDP port; the transport is not rebuilt");
      // Returns before applying the settings, leaving session_ empty; readLoop and the senders
      // check session_ before using it.
      return;
    }
    std::weak_ptr<Tunnel> weak = weak_from_this();
    UdpTransport::Handlers handlers;
    handlers.onDatagram = [weak](MutableByteView datagram) {
      if (const auto tunnel = weak.lock()) tunnel->handleDatagram(datagram);
    };
    // Each rebuild gets a new number, and the handlers carry it, so errors from a replaced session
    // are discarded in transportFailed.
    const auto generation = ++transportGeneration_;
    handlers.onWriteError = [weak, generation](std::error_code error) {
      log::out("writeDatagram error: ", error.message());
      if (const auto tunnel = weak.lock()) tunnel->transportFailed(generation, error.message());
    };
    std::error_code error;
    session_ = UdpTransport::create(executor_, *endpoint, dependencies_.prepareSocket, std::move(handlers), error);
    if (!session_) {
      log::out("UDP session cannot be made: ", error.message());
      // Reported through the posted path like a write error, so the policy escalates.
      transportFailed(generation, "the UDP session cannot be made: " + error.message());
    } else if (path_) {
      // The relay learns the new address now, not when the user next sends something.
      if (const std::optional<Bytes> report = path_->statsReportNow()) session_->send(*report);
    }
    // Applied after the session exists; its receive side is started only in
    // onTunnelNetworkSettingsApplied.
    applyTunnelNetworkSettings();
  }

  // A new data WebSocket to the relay, then the settings (which start its receive loop).
  void recreateWebSocket() {
    if (webSocket_) webSocket_->close();
    webSocket_.reset();
    const ConnectorData& connector = conf_->connector;
    Result<std::string> installationId = dependencies_.common->deviceIdentifier();
    const std::optional<std::string> host = connector.geoInfo ? connector.geoInfo->relayAddress() : std::nullopt;
    // The device identifier is the URL's session token, so without it no WebSocket is built.
    if (!installationId || !host) {
      log::system("the relay has no usable address; the transport is not rebuilt");
      return;
    }
    WebSocketClientOptions options;
    options.tls = dependencies_.tlsContext ? dependencies_.tlsContext() : nullptr;
    options.prepareSocket = dependencies_.prepareSocket;
    webSocket_ = WebSocketClient::create(
        executor_, "wss://" + *host + ":" + std::to_string(connector.wssPort) + "/velunvpn?sessionToken=" + *installationId,
        std::move(options));
    // Numbered after creation; a failure of the previous WebSocket carries an older number and is
    // ignored.
    const auto generation = ++transportGeneration_;
    // A data WebSocket that fails or closes is a transport error like a failed write.
    webSocket_->onFailure([weak = weak_from_this(), generation](std::error_code ec) {
      if (const auto tunnel = weak.lock()) tunnel->transportFailed(generation, "the WebSocket closed: " + ec.message());
    });
    const bool connected = webSocket_->connect();
    // The state mirrors the result of the connect call.
    webSocket_->setState(connected ? WebSocketClientState::opened : WebSocketClientState::invalid);
    if (!connected) transportFailed(generation, "the WebSocket cannot be opened");
    // Applied even when the connect failed; the reported failure lets the policy react.
    applyTunnelNetworkSettings();
  }

  void applyTunnelNetworkSettings() {
    std::weak_ptr<Tunnel> weak = weak_from_this();
    host_.setTunnelNetworkSettings(tunnelNetworkSettings(*conf_), [weak](std::error_code error) {
      if (const auto tunnel = weak.lock()) tunnel->onTunnelNetworkSettingsApplied(error);
    });
  }

  void onTunnelNetworkSettingsApplied(std::error_code error) {
    // A completion that arrives after stop is ignored.
    if (!running_) return;
    if (error) {
      // The host has already reported it; a tunnel without its routes carries nothing.
      cancel("the network settings cannot be applied: " + error.message());
      return;
    }
    // Receiving starts only now that the routes are in place.
    if (usesUdp()) {
      if (session_) session_->start();
    } else if (webSocket_ && webSocket_->hasTask()) {
      std::weak_ptr<Tunnel> weak = weak_from_this();
      webSocket_->startDataReceiveLoop([weak](ByteView message) {
        if (const auto tunnel = weak.lock()) tunnel->handleWebSocketData(message);
      });
    }
    // Done once per tunnel: later rebuilds re-apply the settings but start neither the
    // auto-reconnect timer nor the account refresher again.
    if (!isInitialized_) {
      Result<bool> autoReconnect = dependencies_.common->isAutoReconnect();
      if (autoReconnect.ok() && *autoReconnect) startAutoReconnectTimer();
      refresher_->start(dependencies_.refreshAttempts);
      isInitialized_ = true;
    }
  }

  // Liveness: the policy decides, this carries it out.

  // Errors of replaced transports are old news; the current one's go to the policy,
  // always from a fresh turn of the event loop (they may be raised inside a rebuild).
  void transportFailed(std::uint64_t generation, std::string what) {
    // The checks run when the post runs, so a failure raised during a rebuild is judged against
    // the generation and state after the rebuild.
    asio::post(executor_, [weak = weak_from_this(), generation, what = std::move(what)] {
      const auto tunnel = weak.lock();
      if (!tunnel || !tunnel->running_ || !tunnel->live_ || generation != tunnel->transportGeneration_) return;
      tunnel->execute(tunnel->policy_.transportFailed(LivenessPolicy::Clock::now(), what));
    });
  }

  void execute(const LivenessPolicy::Decision& decision) {
    if (!running_) return;
    switch (decision.action) {
      case LivenessPolicy::Action::none: break;
      case LivenessPolicy::Action::rebuildTransport:
        // Falls back to the last reported reason when the decision carries none.
        log::system("reconnecting to the relay: ", decision.reasserting.value_or(reason_));
        rebuildTransport();
        break;
      case LivenessPolicy::Action::handshake: startRecoveryHandshake(); break;
    }
    // Reported once the rebuild has applied its settings; the tunnel stays reasserting
    // until the relays answer.
    if (decision.reasserting) {
      // Reported after the action, and repeated each time a decision carries a reason.
      reason_ = *decision.reasserting;
      host_.setReasserting(true, reason_);
    }
    if (decision.connectedAgain) {
      log::system("the relays answer again");
      reason_.clear();
      host_.setReasserting(false, {});
    }
    // Re-armed after every decision, since a new state can move the next deadline earlier; setting
    // a new expiry cancels the pending wait, whose handler then returns on the error.
    armLiveness();
  }

  void armLiveness() {
    const auto now = LivenessPolicy::Clock::now();
    livenessTimer_.expires_at(policy_.nextDeadline(now));
    livenessTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto tunnel = weak.lock();
      if (ec || !tunnel || !tunnel->running_) return;
      tunnel->onLivenessTick();
    });
  }

  void onLivenessTick() {
    const auto now = LivenessPolicy::Clock::now();
    // A detected sleep is handled before the tick, and the tick that follows sees the policy's new
    // state.
    if (const auto slept = sleep_.check()) {
      log::system("the machine slept for ",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*slept).count()) + " s");
      execute(policy_.woke(now));
    }
    LivenessPolicy::Activity activity{sent_, received_, timeStamp_};
    // Taken and cleared together, so each tick sees only the activity since the previous one.
    sent_ = received_ = timeStamp_ = false;
    execute(policy_.tick(now, activity));
  }

  // The packet path's part: flags, and a call only while recovering.
  void noteReceived(const DataPath::Received& received) {
    // Datagrams that did not open under the relays' keys say nothing about the relays.
    if (!received.authentic) return;
    received_ = true;
    timeStamp_ = timeStamp_ || received.timeStamp;
    // While recovering the first answer ends the recovery at once instead of at the next tick.
    if (policy_.recovering()) execute(policy_.answered(LivenessPolicy::Clock::now()));
  }

  void startRecoveryHandshake() {
    // At most one recovery handshake runs at a time; further requests are dropped while it runs.
    if (handshakeRunning_) return;
    handshakeRunning_ = true;
    asio::co_spawn(executor_, [self = shared_from_this()]() -> awaitable<void> {
      log::system("new handshake with the relays");
      HandshakeOutcome outcome = co_await runHandshake(self->executor_, *self->conf_, self->handshakeContext());
      // Cleared before the running_ check so a failed or abandoned handshake never blocks the next
      // one.
      self->handshakeRunning_ = false;
      if (!self->running_) co_return;
      const auto now = LivenessPolicy::Clock::now();
      if (!outcome.result) {
        self->execute(self->policy_.handshakeFailed(now, outcome.failure));
        co_return;
      }
      if (const std::error_code error = self->installKeys(std::move(outcome))) {
        self->execute(self->policy_.handshakeFailed(now, "the session keys cannot be used: " + error.message()));
        co_return;
      }
      log::system("new keys from the relays");
      // The policy is put back in the connected state before the rebuild, so failures the rebuild
      // posts are judged as in a connected tunnel with the new keys.
      const LivenessPolicy::Decision decision = self->policy_.handshakeSucceeded(now);
      self->rebuildTransport();
      // Sent after the rebuild, so it goes out under the new keys on the new transport.
      self->announceAddress();
      self->execute(decision);
    }, failurePolicy("the recovery handshake"));
  }

  void onPathUpdate(const platform::PathStatus& path) {
    log::system("network path: ", platform::describe(path));
    // The tracker is consulted only while live_; updates before that are not passed to it.
    if (live_ && pathTracker_.update(path)) {
      execute(policy_.pathChanged(LivenessPolicy::Clock::now(), "the network changed"));
    }
  }

  void startAutoReconnectTimer() {
    autoReconnectTimer_.expires_after(dependencies_.autoReconnectInterval);
    autoReconnectTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto tunnel = weak.lock();
      if (ec || !tunnel || !tunnel->running_) return;
      // A random pause of 0..30 s before each switch, then the next period.
      const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(tunnel->dependencies_.autoReconnectMaxDelay);
      // Picks a pause of up to autoReconnectMaxDelay for this switch.
      const auto pause = std::chrono::milliseconds(SecureRandom::generateRandomInt(maxMs.count() + 1));
      // The timer is captured by its own handler, which keeps it alive until it fires.
      auto delay = std::make_shared<asio::steady_timer>(tunnel->executor_, pause);
      delay->async_wait([weak = tunnel->weak_from_this(), delay](const boost::system::error_code& error) {
        const auto again = weak.lock();
        if (error || !again || !again->running_) return;
        again->execute(again->policy_.pathChanged(LivenessPolicy::Clock::now(), "switching the connection, as the relay asks"));
      });
      // The next period is scheduled at once, not after the pause, so periods do not drift by the
      // pauses.
      tunnel->startAutoReconnectTimer();
    });
  }

  // Packets from the TUN device: up to a batch per wake-up, sealed in place, sent together.
  static awaitable<void> readLoop(std::shared_ptr<Tunnel> self) {
    platform::PacketFlow& flow = self->host_.packetFlow();
    std::array<ByteView, UdpTransport::BATCH> datagrams;
    while (self->running_) {
      const std::error_code waitError = co_await flow.waitReadable();
      if (waitError || !self->running_) co_return;
      std::size_t count = 0;
      for (std::size_t i = 0; i < UdpTransport::BATCH; ++i) {
        const MutableByteView buffer(self->sendBuffers_.data() + i * kSendBuffer, kSendBuffer);
        // The packet is read at PAYLOAD_OFFSET so the DataPath can seal it in place and put the
        // datagram at the start of the slot.
        const Result<std::size_t> read = flow.tryRead(buffer.subspan(DataPath::PAYLOAD_OFFSET));
        // A read error ends the loop for good.
        if (!read) co_return;
        // Zero means the device has no more packets for this wake-up.
        if (*read == 0) break;
        // Without keys the packet is read and discarded.
        if (!self->path_) continue;
        self->sent_ = true;
        if (self->usesUdp()) {
          const auto length = self->path_->sealForUdp(buffer, *read);
          if (length) datagrams[count++] = buffer.first(*length);
        } else {
          // WebSocket messages go out one by one, not batched.
          self->sendWebSocket(buffer, *read);
        }
      }
      if (count > 0 && self->session_ && self->session_->viable()) {
        // The views point into sendBuffers_, which stays untouched until the next wake-up.
        self->session_->sendBatch(std::span<const ByteView>(datagrams.data(), count));
      }
      // Checked once per batch, after sending what was already sealed.
      if (self->path_ && self->path_->counterExhausted()) self->renewKeys();
    }
  }

  // Every packet number of these keys is used: a repeated number would repeat a GCM
  // nonce. A new handshake brings new keys, numbered by a fresh counter.
  void renewKeys() {
    const auto now = LivenessPolicy::Clock::now();
    if (handshakeRunning_ || now < nextRenewal_) return;
    // With the counter still exhausted at t=2 s no second request is made; the next is allowed
    // from t=5 s.
    nextRenewal_ = now + std::chrono::seconds(5);  // a relay that refuses is not asked in a loop
    log::system("packet numbers exhausted: new handshake");
    // Installed before the handshake so installKeys hands it to the new DataPath.
    dependencies_.packetCounter = std::make_shared<AtomicInteger>(0);
    execute(policy_.renewKeys());
  }

  void announceAddress() {
    if (!path_) return;
    const auto packet = addressAnnouncement();
    // Uses the first send slot; readLoop only waits between batches, so the slot is free here.
    const MutableByteView buffer(sendBuffers_.data(), kSendBuffer);
    std::copy(packet.begin(), packet.end(), buffer.begin() + DataPath::PAYLOAD_OFFSET);
    if (!usesUdp()) {
      sendWebSocket(buffer, packet.size());
      return;
    }
    const auto length = path_->sealForUdp(buffer, packet.size());
    if (length && session_ && session_->viable()) session_->send(buffer.first(*length));
  }

  void sendWebSocket(MutableByteView buffer, std::size_t length) {
    const auto sealed = path_->sealForWebSocket(buffer, length);
    if (!sealed || !webSocket_ || !webSocket_->opened() || !webSocket_->hasTask()) return;
    // Only bytes actually handed to the WebSocket are counted.
    if (webSocket_->sendBinary(buffer.first(*sealed))) webSocketBytesOut_ += *sealed;
  }

  void handleDatagram(MutableByteView datagram) {
    if (!path_) return;
    DataPath::Received received = path_->openUdp(datagram);
    platform::PacketFlow& flow = host_.packetFlow();
    // Written before noteReceived, which may trigger a rebuild.
    for (const ByteView packet : received.packets) flow.writePacket(packet);
    // The statistics report goes back on the same session the datagram came in on.
    if (received.statsDatagram && session_ && session_->viable()) session_->send(*received.statsDatagram);
    noteReceived(received);
  }

  void handleWebSocketData(ByteView message) {
    // Messages larger than the 65536-byte receive buffer are dropped without being counted.
    if (!path_ || message.size() > receiveBuffer_.size()) return;
    webSocketBytesIn_ += message.size();
    // Opened in place: copy out of the WebSocket's buffer first.
    std::copy(message.begin(), message.end(), receiveBuffer_.data());
    DataPath::Received received = path_->openWebSocket(MutableByteView(receiveBuffer_.data(), message.size()));
    platform::PacketFlow& flow = host_.packetFlow();
    for (const ByteView packet : received.packets) flow.writePacket(packet);
    noteReceived(received);
  }

  void sendStopSignal() {
    // The stop signal is sent only over a viable UDP session.
    if (!path_ || !session_ || !session_->viable()) return;
    const std::optional<Bytes> signal = path_->stopSignal();
    if (!signal) return;
    session_->send(*signal);
    log::system("stop signal sent.");
  }

  static awaitable<void> reportTraffic(std::shared_ptr<Tunnel> self) {
    while (self->running_) {
      self->trafficTimer_.expires_after(std::chrono::seconds(1));
      boost::system::error_code ec;
      // The error is captured rather than thrown; cancellation by shutDown is then caught by the
      // running_ check.
      co_await self->trafficTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!self->running_) co_return;
      tunnel::TrafficInfo traffic;
      traffic.bytesIn = self->totalBytesIn();
      traffic.bytesOut = self->totalBytesOut();
      traffic.ping = self->path_ ? self->path_->ping() : 0;
      self->host_.reportTraffic(traffic);
    }
  }

  std::uint64_t totalBytesIn() const {
    // WebSocket bytes, the current UDP session and every retired session together.
    return webSocketBytesIn_ + (session_ ? session_->bytesReceived() : 0) + retiredBytes_.first;
  }
  std::uint64_t totalBytesOut() const {
    return webSocketBytesOut_ + (session_ ? session_->bytesSent() : 0) + retiredBytes_.second;
  }

  ProviderHost& host_;
  ProviderDependencies dependencies_;
  asio::any_io_executor executor_;
  bool running_ = false;
  bool live_ = false;  // up, with keys and a transport: the policy is in charge
  bool obfuscate_ = false;
  bool isInitialized_ = false;
  // Guards against a second handshake while one runs; cleared when it ends.
  bool handshakeRunning_ = false;
  // Starts at the epoch, so the first exhaustion may ask for keys at once.
  LivenessPolicy::TimePoint nextRenewal_{};
  // Set by the packet path, taken by the liveness tick.
  bool sent_ = false;
  bool received_ = false;
  bool timeStamp_ = false;
  std::optional<ProviderConfiguration> conf_;
  std::optional<Obfuscator> obfuscator_;
  std::optional<DataPath> path_;
  std::shared_ptr<UdpTransport> session_;
  std::shared_ptr<WebSocketClient> webSocket_;
  std::shared_ptr<WebSocketClient> handshakeWebSocket_;
  // Incremented by each rebuild; only failures carrying the current value reach the policy.
  std::uint64_t transportGeneration_ = 0;
  PathChangeTracker pathTracker_;
  LivenessPolicy policy_;
  SleepDetector sleep_;
  // The reason last reported to the host as reasserting.
  std::string reason_;
  asio::steady_timer autoReconnectTimer_;
  asio::steady_timer trafficTimer_;
  asio::steady_timer livenessTimer_;
  std::shared_ptr<AccountRefresher> refresher_;
  PacketBuffer sendBuffers_;
  PacketBuffer receiveBuffer_{65536};  // a WebSocket message, opened in place
  std::uint64_t webSocketBytesIn_ = 0;
  std::uint64_t webSocketBytesOut_ = 0;
  std::pair<std::uint64_t, std::uint64_t> retiredBytes_{};  // of replaced UDP sessions
};

class PacketTunnelProvider final : public tunnel::TunnelProvider {
 public:
  PacketTunnelProvider(ProviderHost& host, ProviderDependencies dependencies)
      : tunnel_(std::make_shared<Tunnel>(host, std::move(dependencies))) {}
  // The coroutines hold their own shared_ptr to the Tunnel; shutDown makes them end.
  ~PacketTunnelProvider() override { tunnel_->shutDown(); }

  void startTunnel(const TunnelConfiguration& configuration) override { tunnel_->start(configuration); }
  void stopTunnel(StopReason, std::function<void()> completion) override { tunnel_->stop(std::move(completion)); }
  void handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) override {
    // The message is echoed to the completion whether or not it was the wake message.
    if (std::string_view(reinterpret_cast<const char*>(message.data()), message.size()) == WAKE_APP_MESSAGE) {
      tunnel_->onWake();
    }
    if (completion) completion(std::move(message));
  }
  void wake() override { tunnel_->onWake(); }

 private:
  std::shared_ptr<Tunnel> tunnel_;
};

}  // namespace

std::unique_ptr<tunnel::TunnelProvider> makePacketTunnelProvider(ProviderHost& host,
                                                                 ProviderDependencies dependencies) {
  return std::make_unique<PacketTunnelProvider>(host, std::move(dependencies));
}

tunnel::ProviderFactory packetTunnelProviderFactory(std::function<ProviderDependencies()> dependencies) {
  // Dependencies are built afresh for each host that asks for a provider.
  return [dependencies = std::move(dependencies)](ProviderHost& host) {
    return makePacketTunnelProvider(host, dependencies());
  };
}

}  // namespace velun::tunnel

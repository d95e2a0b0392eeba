#include "tunnel/provider/packet_tunnel_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "core/base/packet_buffer.hpp"
#include "core/crypto/secure_random.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/handshake/handshake_utils_ws.hpp"
#include "tunnel/provider/data_path.hpp"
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

constexpr std::size_t kSendBuffer = UdpTransport::DATAGRAM_CAPACITY;

std::string exitLocationOf(const ConnectorData& connector) {
  if (!connector.selectedServer) return {};
  return connector.selectedServer->countryCode + std::to_string(connector.selectedServer->regionCode);
}

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(ProviderHost& host, ProviderDependencies dependencies)
      : host_(host),
        dependencies_(std::move(dependencies)),
        executor_(host.executor()),
        autoReconnectTimer_(executor_),
        trafficTimer_(executor_),
        refreshTimer_(executor_),
        sendBuffers_(UdpTransport::BATCH * kSendBuffer) {}

  void start(const TunnelConfiguration& configuration) {
    running_ = true;
    asio::co_spawn(executor_, startSequence(shared_from_this(), configuration), asio::detached);
  }

  void stop(std::function<void()> completion) {
    sendStopSignal();
    shutDown();
    completion();
  }

  void shutDown() {
    running_ = false;
    if (session_) session_->cancel();
    if (webSocket_) webSocket_->close();
    webSocket_.reset();
    if (handshakeWebSocket_) handshakeWebSocket_->close();
    autoReconnectTimer_.cancel();
    trafficTimer_.cancel();
    refreshTimer_.cancel();
  }

 private:
  bool usesUdp() const {
    const auto& protocol = conf_->connector.selectedProtocol;
    return protocol == TransferProtocol::UDP || protocol == TransferProtocol::WSS_UDP;
  }

  void cancel(const std::string& reason) {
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
    log::system("clientTokenJSON: " + self->conf_->clientToken.encode() + ", connectorDataJSON: ", connector.encode());
    if (connector.publicKey) self->obfuscator_ = Obfuscator::create(connector.publicKey->publicKeyData());

    const std::optional<TransferProtocol> protocol = connector.selectedProtocol;
    if (protocol != TransferProtocol::UDP && protocol != TransferProtocol::WSS && protocol != TransferProtocol::WSS_UDP) {
      self->cancel("the relay's protocol is not one the tunnel supports: " +
                   std::string(protocol ? rawValue(*protocol) : "none"));
      co_return;
    }
    if (!connector.geoInfo || !connector.geoInfo->relayAddress()) {
      self->cancel("the connector has no relay address");
      co_return;
    }
    const bool shaken = co_await self->handshake();
    if (!self->running_) co_return;
    if (!shaken) co_return;  // cancelled with the reason inside

    self->host_.reportSession({*connector.geoInfo->relayAddress(), exitLocationOf(connector),
                               std::string(rawValue(*protocol))});
    std::weak_ptr<Tunnel> weak = self;
    self->host_.watchNetworkPath([weak](const platform::PathStatus& path) {
      if (const auto tunnel = weak.lock()) tunnel->onPathUpdate(path);
    });
    if (self->usesUdp()) {
      self->recreateUdpSession();
    } else {
      self->recreateWebSocket();
    }
    asio::co_spawn(self->executor_, readLoop(self), asio::detached);
    asio::co_spawn(self->executor_, reportTraffic(self), asio::detached);
  }

  // Runs the handshake the protocol calls for; on success the keys and the data path.
  awaitable<bool> handshake() {
    const ConnectorData& connector = conf_->connector;
    HandshakeOptions options;
    options.deadline = dependencies_.handshakeDeadline;
    options.prepareSocket = dependencies_.prepareSocket;
    Result<HandshakeResult> result = HandshakeError::sessionIsNull;
    std::optional<ConnectionError> failure;
    if (connector.selectedProtocol == TransferProtocol::UDP) {
      HandshakeUtils utils(executor_, conf_->clientToken, VPNType::twoVPNNodes, connector, dependencies_.common,
                           options);
      result = co_await utils.performHandshake();
      failure = utils.lastFailure();
    } else {
      log::out("start handShakeWSS");
      auto utils = std::make_shared<HandshakeUtilsWS>(executor_, conf_->clientToken, conf_->clientTokenJSON, connector,
                                                      *connector.selectedProtocol, dependencies_.common,
                                                      dependencies_.tlsContext(), options);
      result = co_await utils->performHandshake();
      failure = utils->lastFailure();
      // The handshake's WebSocket stays open after WSS, as relays expect; data uses its own.
      handshakeWebSocket_ = utils->webSocketClient();
    }
    if (!running_) co_return false;
    if (!result) {
      cancel("handshake failed: " + (failure ? failure->description() : result.error().message()));
      co_return false;
    }
    if (result->clientId <= 0) {
      cancel("handshake failed: the relay assigned no client id");
      co_return false;
    }
    DataPathConfig config;
    config.velunSessionKey1 = result->velunSessionKey1;
    config.velunSessionKey2 = result->velunSessionKey2;
    config.clientId = result->clientId;
    config.obfuscateVelunPacketHeader = obfuscate_;
    config.obfuscator = obfuscator_;
    config.counter = dependencies_.packetCounter;
    Result<DataPath> path = DataPath::create(std::move(config));
    if (!path) {
      cancel("the session keys cannot be used: " + path.error().message());
      co_return false;
    }
    path_.emplace(std::move(*path));
    co_return true;
  }

  // A new UDP session to the same relay, then the settings (which arm its receive side).
  void recreateUdpSession() {
    if (session_) {
      session_->cancel();
      retiredBytes_.first += session_->bytesReceived();
      retiredBytes_.second += session_->bytesSent();
    }
    session_.reset();
    const auto endpoint = relayUdpEndpoint(conf_->connector);
    if (!endpoint) {
      log::system("the relay has no usable address or UDP port; the transport is not rebuilt");
      return;
    }
    std::weak_ptr<Tunnel> weak = weak_from_this();
    UdpTransport::Handlers handlers;
    handlers.onDatagram = [weak](MutableByteView datagram) {
      if (const auto tunnel = weak.lock()) tunnel->handleDatagram(datagram);
    };
    handlers.onWriteError = [weak](std::error_code error) {
      log::out("writeDatagram error: ", error.message());
      if (const auto tunnel = weak.lock()) tunnel->reconnect();
    };
    std::error_code error;
    session_ = UdpTransport::create(executor_, *endpoint, dependencies_.prepareSocket, std::move(handlers), error);
    if (!session_) log::out("UDP session cannot be made: ", error.message());
    applyTunnelNetworkSettings();
  }

  // A new data WebSocket to the relay, then the settings (which start its receive loop).
  void recreateWebSocket() {
    if (webSocket_) webSocket_->close();
    webSocket_.reset();
    const ConnectorData& connector = conf_->connector;
    Result<std::string> installationId = dependencies_.common->deviceIdentifier();
    const std::optional<std::string> host = connector.geoInfo ? connector.geoInfo->relayAddress() : std::nullopt;
    if (!installationId || !host) {
      log::system("the relay has no usable address; the transport is not rebuilt");
      return;
    }
    WebSocketClientOptions options;
    options.tls = dependencies_.tlsContext();
    options.prepareSocket = dependencies_.prepareSocket;
    webSocket_ = WebSocketClient::create(
        executor_, "wss://" + *host + ":" + std::to_string(connector.wssPort) + "/velunvpn?sessionToken=" + *installationId,
        std::move(options));
    const bool connected = webSocket_->connect();
    webSocket_->setState(connected ? WebSocketClientState::opened : WebSocketClientState::invalid);
    applyTunnelNetworkSettings();
  }

  void applyTunnelNetworkSettings() {
    std::weak_ptr<Tunnel> weak = weak_from_this();
    host_.setTunnelNetworkSettings(tunnelNetworkSettings(*conf_), [weak](std::error_code error) {
      if (const auto tunnel = weak.lock()) tunnel->onTunnelNetworkSettingsApplied(error);
    });
  }

  void onTunnelNetworkSettingsApplied(std::error_code error) {
    if (!running_) return;
    if (error) {
      // The host has already reported it; a tunnel without its routes carries nothing.
      cancel("the network settings cannot be applied: " + error.message());
      return;
    }
    if (usesUdp()) {
      if (session_) session_->start();
    } else if (webSocket_ && webSocket_->hasTask()) {
      std::weak_ptr<Tunnel> weak = weak_from_this();
      webSocket_->startDataReceiveLoop([weak](ByteView message) {
        if (const auto tunnel = weak.lock()) tunnel->handleWebSocketData(message);
      });
    }
    if (!isInitialized_) {
      Result<bool> autoReconnect = dependencies_.common->isAutoReconnect();
      if (autoReconnect.ok() && *autoReconnect) startAutoReconnectTimer();
      refreshAccountInfo(dependencies_.refreshAttempts);
      isInitialized_ = true;
    }
  }

  // The transport is replaced, never repaired; keys and client id stay.
  void reconnect() {
    if (!running_ || !conf_ || !path_) return;
    log::system("reconnecting to the relay");
    host_.setReasserting(true, "rebuilding the transport");
    if (usesUdp()) {
      recreateUdpSession();
    } else {
      recreateWebSocket();
    }
    host_.setReasserting(false, {});
  }

  void onPathUpdate(const platform::PathStatus& path) {
    log::system("network path: ", platform::describe(path));
    if (pathTracker_.update(path)) reconnect();
  }

  void startAutoReconnectTimer() {
    autoReconnectTimer_.expires_after(dependencies_.autoReconnectInterval);
    autoReconnectTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto tunnel = weak.lock();
      if (ec || !tunnel || !tunnel->running_) return;
      // A random pause of 0..30 s before each switch, then the next period.
      const auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(tunnel->dependencies_.autoReconnectMaxDelay);
      const auto pause = std::chrono::milliseconds(SecureRandom::generateRandomInt(maxMs.count() + 1));
      auto delay = std::make_shared<asio::steady_timer>(tunnel->executor_, pause);
      delay->async_wait([weak = tunnel->weak_from_this(), delay](const boost::system::error_code& error) {
        const auto again = weak.lock();
        if (error || !again || !again->running_) return;
        again->reconnect();
      });
      tunnel->startAutoReconnectTimer();
    });
  }

  void refreshAccountInfo(int retries) {
    if (retries <= 0 || !dependencies_.refreshAccount) return;
    refreshTimer_.expires_after(dependencies_.refreshInterval);
    refreshTimer_.async_wait([weak = weak_from_this(), retries](const boost::system::error_code& ec) {
      const auto tunnel = weak.lock();
      if (ec || !tunnel || !tunnel->running_) return;
      // The answer comes on the dispatcher's worker thread: back to the event loop first.
      tunnel->dependencies_.refreshAccount([weak, retries, executor = tunnel->executor_](bool success) {
        asio::post(executor, [weak, retries, success] {
          const auto again = weak.lock();
          if (!again || !again->running_ || success) return;
          again->refreshAccountInfo(retries - 1);
        });
      });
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
        const Result<std::size_t> read = flow.tryRead(buffer.subspan(DataPath::PAYLOAD_OFFSET));
        if (!read) co_return;
        if (*read == 0) break;
        if (!self->path_) continue;
        if (self->usesUdp()) {
          const auto length = self->path_->sealForUdp(buffer, *read);
          if (length) datagrams[count++] = buffer.first(*length);
        } else {
          self->sendWebSocket(buffer, *read);
        }
      }
      if (count > 0 && self->session_ && self->session_->viable()) {
        self->session_->sendBatch(std::span<const ByteView>(datagrams.data(), count));
      }
      if (self->path_ && self->path_->counterExhausted()) self->renewKeys();
    }
  }

  // Every packet number of these keys is used: a repeated number would repeat a GCM
  // nonce. A new handshake brings new keys, numbered by a fresh counter.
  void renewKeys() {
    if (renewingKeys_) return;
    renewingKeys_ = true;
    log::system("packet numbers exhausted: new handshake");
    dependencies_.packetCounter = std::make_shared<AtomicInteger>(0);
    asio::co_spawn(executor_, [self = shared_from_this()]() -> awaitable<void> {
      if (self->handshakeWebSocket_) self->handshakeWebSocket_->close();
      const bool shaken = co_await self->handshake();
      self->renewingKeys_ = false;
      if (shaken) self->reconnect();
    }, asio::detached);
  }

  void sendWebSocket(MutableByteView buffer, std::size_t length) {
    const auto sealed = path_->sealForWebSocket(buffer, length);
    if (!sealed || !webSocket_ || !webSocket_->opened() || !webSocket_->hasTask()) return;
    if (webSocket_->sendBinary(buffer.first(*sealed))) webSocketBytesOut_ += *sealed;
  }

  void handleDatagram(MutableByteView datagram) {
    if (!path_) return;
    DataPath::Received received = path_->openUdp(datagram);
    platform::PacketFlow& flow = host_.packetFlow();
    for (const ByteView packet : received.packets) flow.writePacket(packet);
    if (received.statsDatagram && session_ && session_->viable()) session_->send(*received.statsDatagram);
  }

  void handleWebSocketData(ByteView message) {
    if (!path_ || message.size() > receiveBuffer_.size()) return;
    webSocketBytesIn_ += message.size();
    // Opened in place: copy out of the WebSocket's buffer first.
    std::copy(message.begin(), message.end(), receiveBuffer_.data());
    DataPath::Received received = path_->openWebSocket(MutableByteView(receiveBuffer_.data(), message.size()));
    platform::PacketFlow& flow = host_.packetFlow();
    for (const ByteView packet : received.packets) flow.writePacket(packet);
  }

  void sendStopSignal() {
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
    return webSocketBytesIn_ + (session_ ? session_->bytesReceived() : 0) + retiredBytes_.first;
  }
  std::uint64_t totalBytesOut() const {
    return webSocketBytesOut_ + (session_ ? session_->bytesSent() : 0) + retiredBytes_.second;
  }

  ProviderHost& host_;
  ProviderDependencies dependencies_;
  asio::any_io_executor executor_;
  bool running_ = false;
  bool obfuscate_ = false;
  bool isInitialized_ = false;
  bool renewingKeys_ = false;
  std::optional<ProviderConfiguration> conf_;
  std::optional<Obfuscator> obfuscator_;
  std::optional<DataPath> path_;
  std::shared_ptr<UdpTransport> session_;
  std::shared_ptr<WebSocketClient> webSocket_;
  std::shared_ptr<WebSocketClient> handshakeWebSocket_;
  PathChangeTracker pathTracker_;
  asio::steady_timer autoReconnectTimer_;
  asio::steady_timer trafficTimer_;
  asio::steady_timer refreshTimer_;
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
  ~PacketTunnelProvider() override { tunnel_->shutDown(); }

  void startTunnel(const TunnelConfiguration& configuration) override { tunnel_->start(configuration); }
  void stopTunnel(StopReason, std::function<void()> completion) override { tunnel_->stop(std::move(completion)); }
  void handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) override {
    if (completion) completion(std::move(message));
  }

 private:
  std::shared_ptr<Tunnel> tunnel_;
};

}  // namespace

std::unique_ptr<tunnel::TunnelProvider> makePacketTunnelProvider(ProviderHost& host,
                                                                 ProviderDependencies dependencies) {
  return std::make_unique<PacketTunnelProvider>(host, std::move(dependencies));
}

tunnel::ProviderFactory packetTunnelProviderFactory(std::function<ProviderDependencies()> dependencies) {
  return [dependencies = std::move(dependencies)](ProviderHost& host) {
    return makePacketTunnelProvider(host, dependencies());
  };
}

}  // namespace velun::tunnel

/*
 * Runs the relay's entry and exit state machines on one strand. It feeds them UDP, WebSocket,
 * link, TUN and timer events and carries out the actions they return. start builds the Service and
 * calls setUp, which loads keys, wires the link (in process for role both, over UDP otherwise),
 * binds sockets and spawns coroutines that each hold a shared_ptr to the service. After handling
 * events, afterEvent copies counters and records into published_ under a mutex and moves the
 * single timer earlier, to the nearest deadline of either role. stop dispatches stopOnStrand,
 * which sets stopped_ and closes everything so the loops return.
 */
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include "reference/relay/relay_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/tun_device.hpp"
#include "reference/relay/link_transport.hpp"
#include "reference/relay/wss_server.hpp"

namespace velun::reference {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Merges several lambdas into one visitor for std::visit in execute; the deduction guide lets
// Overloaded{...} be written without template arguments.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Renders the address as text for the entry core; execute parses it back with make_address when
// sending.
UdpPeer toPeer(const udp::endpoint& endpoint) { return {endpoint.address().to_string(), endpoint.port()}; }

// Packets read from the exit's TUN device per wake-up before the other loops get a turn.
constexpr std::size_t TUNNEL_READ_BATCH = 64;

// Adapts a PacketFlow to the ExitTunnel the exit core writes clients' packets into. It holds only
// a reference, so the flow must outlive it. Service ensures this by declaring exitFlow_ before
// exitTunnel_, so the flow is destroyed later.
class FlowTunnel final : public ExitTunnel {
 public:
  explicit FlowTunnel(platform::PacketFlow& flow) : flow_(flow) {}
  bool writePacket(ByteView packet) override { return flow_.writePacket(packet); }

 private:
  platform::PacketFlow& flow_;
};

class Service final : public RelayService, public std::enable_shared_from_this<Service> {
 public:
  // The timer is bound to the strand, so its completions run in order with every other handler.
  Service(asio::any_io_executor executor, RelayServiceConfig config)
      : strand_(asio::make_strand(executor)), config_(std::move(config)), timer_(strand_) {}

  // Must run once, after the object is owned by a shared_ptr, because weak_from_this and
  // shared_from_this depend on that ownership; start does exactly this. Keys load before any
  // socket is bound, so a bad file throws before ports are taken.
  void setUp() {
    const bool hasEntry = config_.role != RelayRole::exit;
    const bool hasExit = config_.role != RelayRole::entry;
    if (hasEntry) entry_.emplace(loadRsaPrivateKey(config_.pki.entryKey), config_.entry);
    if (hasExit) exit_.emplace(loadExitIdentity(config_.pki), config_.exit);
    if (hasExit) openExitTunnel();
    // Link callbacks capture a weak pointer, so the links the service owns do not keep it alive in
    // a cycle.
    const std::weak_ptr<Service> weak = weak_from_this();

    if (config_.role == RelayRole::both) {
      auto [entrySide, exitSide] = makeInProcessLink(
          strand_, [weak](LinkPeerId, ByteView frame) { if (auto self = weak.lock()) self->fromExit(frame); },
          [weak](LinkPeerId from, ByteView frame) { if (auto self = weak.lock()) self->fromEntry(from, frame); });
      entryLink_ = entrySide;
      exitLink_ = exitSide;
    } else if (hasEntry) {
      // Checked here as well because start may receive a config that never passed through
      // parseRelayOptions.
      if (!config_.exitLink) throw std::runtime_error("the entry role needs the exit relay's link address");
      entryLink_ = makeUdpLink(strand_, udp::endpoint(config_.bindAddress, 0), config_.exitLink,
                               [weak](LinkPeerId, ByteView frame) { if (auto self = weak.lock()) self->fromExit(frame); });
    } else {
      // Exit alone binds the configured linkPort with no fixed remote; entry alone binds an
      // ephemeral port aimed at exitLink.
      exitLink_ = makeUdpLink(strand_, udp::endpoint(config_.bindAddress, config_.linkPort), std::nullopt,
                              [weak](LinkPeerId from, ByteView frame) { if (auto self = weak.lock()) self->fromEntry(from, frame); });
    }

    if (hasEntry) {
      udp_.emplace(strand_, udp::endpoint(config_.bindAddress, config_.udpPort));
      // Non-blocking so the drain in udpLoop can call receive_from synchronously and stop at
      // would_block instead of stalling the strand.
      udp_->non_blocking(true);
      // Read back so that a requested port of 0 reports the port actually picked.
      udpPort_ = udp_->local_endpoint().port();
      asio::co_spawn(strand_, udpLoop(shared_from_this()), asio::detached);
      if (config_.wssEnabled) startWss(weak);
    }
    // Role entry alone reports its own link socket's port; the other roles report exitLink_'s.
    linkPort_ = entryLink_ && config_.role == RelayRole::entry ? entryLink_->localPort()
                : exitLink_                                    ? exitLink_->localPort()
                                                               : 0;
    // The timer starts at the far future, so timerLoop sleeps until afterEvent moves it earlier.
    timer_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(strand_, timerLoop(shared_from_this()), asio::detached);
    if (exitFlow_) asio::co_spawn(strand_, tunnelLoop(shared_from_this()), asio::detached);
    // Publishes once so observations() is filled before any event arrives.
    publish();
  }

  std::uint16_t udpPort() const override { return udpPort_; }
  std::uint16_t wssPort() const override { return wssPort_; }
  std::uint16_t linkPort() const override { return linkPort_; }
  std::string exitTunnelName() const override { return exitTunnelName_; }

  RelayObservations observations() const override {
    const std::lock_guard lock(mutex_);
    return published_;
  }

  void stop() override {
    // Captures shared_from_this so the service stays alive until stopOnStrand runs, even if the
    // caller drops its pointer right after.
    asio::dispatch(strand_, [self = shared_from_this()] { self->stopOnStrand(); });
  }

 private:
  void startWss(const std::weak_ptr<Service>& weak) {
    // Handlers capture weak pointers. Text and binary frames go through withWss, which drops
    // frames from a session missing from wssIds_ and frames arriving after stop.
    auto tls = makeServerTlsContext(config_.pki.wssChain.string(), config_.pki.wssKey.string());
    WssHandler handler;
    handler.acceptTarget = [](const std::string& target) { return EntryRelay::acceptsWssTarget(target); };
    handler.onOpen = [weak](const std::shared_ptr<WssSession>& session) {
      if (auto self = weak.lock()) self->wssOpened(session);
    };
    handler.onText = [weak](const std::shared_ptr<WssSession>& session, std::string text) {
      if (auto self = weak.lock()) self->withWss(session, [&](WssConnectionId id) { return self->entry_->onWssText(now(), id, text); });
    };
    handler.onBinary = [weak](const std::shared_ptr<WssSession>& session, ByteView data) {
      if (auto self = weak.lock()) self->withWss(session, [&](WssConnectionId id) { return self->entry_->onWssBinary(now(), id, data); });
    };
    handler.onClose = [weak](const std::shared_ptr<WssSession>& session, std::error_code) {
      if (auto self = weak.lock()) self->wssClosed(session);
    };
    wss_ = WssServer::create(strand_, tcp::endpoint(config_.bindAddress, config_.wssPort), tls, std::move(handler));
    // Read back, as with udpPort_, so port 0 reports the real port.
    wssPort_ = wss_->localEndpoint().port();
  }

  static RelayTime now() { return RelayClock::now(); }
  // One awaited read plus up to 63 synchronous ones gives at most 64 datagrams per wake-up.
  static constexpr int kDrainBatch = 63;

  // Entry side.
  static asio::awaitable<void> udpLoop(std::shared_ptr<Service> self) {
    // 65536 bytes is larger than any UDP datagram, so nothing is truncated.
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint from;
    while (!self->stopped_) {
      boost::system::error_code ec;
      const std::size_t n = co_await self->udp_->async_receive_from(asio::buffer(buffer), from,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
      // operation_aborted comes from the close in stopOnStrand; any other error just leads to
      // another receive.
      if (self->stopped_ || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // The view points into buffer, and execute finishes before the next receive overwrites it.
      self->execute(self->entry_->onDatagram(now(), toPeer(from), ByteView(buffer.data(), n)));
      // Take what else is queued without a trip through the event loop (the socket is non-blocking).
      for (int more = 0; more < kDrainBatch && !self->stopped_; ++more) {
        // An empty queue reports would_block here, which ends the drain.
        const std::size_t next = self->udp_->receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) break;
        self->execute(self->entry_->onDatagram(now(), toPeer(from), ByteView(buffer.data(), next)));
      }
    }
  }

  void wssOpened(const std::shared_ptr<WssSession>& session) {
    // Ids count up from 1, so a reconnecting client gets a new id. wssIds_ maps the session
    // pointer back to its id for later callbacks.
    const WssConnectionId id = nextWssId_++;
    wssIds_[session.get()] = id;
    // Stored as a weak pointer, so a session freed by the server simply receives no more sends.
    wssSessions_[id] = session;
    execute(entry_->onWssOpen(now(), id, session->target()));
  }

  template <class Event>
  void withWss(const std::shared_ptr<WssSession>& session, Event event) {
    const auto it = wssIds_.find(session.get());
    if (it != wssIds_.end() && !stopped_) execute(event(it->second));
  }

  void wssClosed(const std::shared_ptr<WssSession>& session) {
    const auto it = wssIds_.find(session.get());
    if (it == wssIds_.end()) return;
    const WssConnectionId id = it->second;
    // Both maps are cleared before the core is told, so any action the core returns for this id
    // finds no session and is skipped.
    wssIds_.erase(it);
    wssSessions_.erase(id);
    if (!stopped_) execute(entry_->onWssClosed(now(), id));
  }

  void fromExit(ByteView frame) {
    if (entry_ && !stopped_) execute(entry_->onLinkFrame(now(), frame));
  }

  // Carries out the entry core's actions in order, then runs afterEvent once for the whole batch.
  // Actions aimed at a WebSocket connection that is closed or freed are skipped.
  void execute(EntryActions actions) {
    for (EntryAction& action : actions) {
      std::visit(Overloaded{
                     [this](SendDatagram& send) {
                       boost::system::error_code ec;
                       // If send.to.address fails to parse, the send is skipped.
                       const udp::endpoint to(asio::ip::make_address(send.to.address, ec), send.to.port);
                       // A datagram that cannot leave now is lost, as on any network.
                       if (!ec) udp_->send_to(asio::buffer(send.bytes), to, 0, ec);
                     },
                     [this](SendLinkFrame& send) {
                       // Entry-side link frames always go to peer 0.
                       if (entryLink_) entryLink_->send(0, std::move(send.frame));
                     },
                     [this](SendWssText& send) {
                       if (auto session = wssSession(send.connection)) session->sendText(std::move(send.text));
                     },
                     [this](SendWssBinary& send) {
                       if (auto session = wssSession(send.connection)) session->sendBinary(send.bytes);
                     },
                     [this](CloseWss& close) {
                       if (auto session = wssSession(close.connection)) session->close();
                     },
                 },
                 action);
    }
    afterEvent();
  }

  std::shared_ptr<WssSession> wssSession(WssConnectionId id) const {
    const auto it = wssSessions_.find(id);
    return it == wssSessions_.end() ? nullptr : it->second.lock();
  }

  // Exit side.
  void openExitTunnel() {
    // A caller-supplied flow takes precedence over exitTunName; with neither, no tunnel is set.
    // Runs after exit_ is emplaced because it hands exit_ the tunnel pointer.
    if (config_.exitFlow) {
      exitFlow_ = config_.exitFlow;
    } else if (config_.exitTunName) {
      auto device = platform::TunDevice::create(strand_, *config_.exitTunName);
      if (!device) {
        throw std::runtime_error("the exit's TUN device " + *config_.exitTunName + " cannot be made: " +
                                 device.error().message());
      }
      exitFlow_ = std::shared_ptr<platform::PacketFlow>(std::move(*device));
    }
    if (!exitFlow_) return;
    exitTunnelName_ = exitFlow_->interfaceName();
    exitTunnel_.emplace(*exitFlow_);
    exit_->setTunnel(&*exitTunnel_);
  }

  void fromEntry(LinkPeerId from, ByteView frame) {
    if (!exit_ || stopped_) return;
    sendFromExit(exit_->onLinkFrame(now(), from, frame));
    afterEvent();
  }

  void sendFromExit(std::vector<ExitOutput> outputs) {
    // Each frame goes back over the link to the peer its output names.
    for (ExitOutput& output : outputs) exitLink_->send(output.peer, std::move(output.frame));
  }

  // Packets from the destination network back to their clients.
  static asio::awaitable<void> tunnelLoop(std::shared_ptr<Service> self) {
    // Spawned only when exitFlow_ exists. It waits for readability, then reads up to
    // TUNNEL_READ_BATCH packets with tryRead, treating a length of 0 as the end of the batch. A
    // read error ends the loop for good, after a message on stderr.
    Bytes buffer(platform::TunDevice::kMaxPacketSize);
    while (!self->stopped_) {
      const std::error_code waited = co_await self->exitFlow_->waitReadable();
      if (self->stopped_ || waited) co_return;
      for (std::size_t i = 0; i < TUNNEL_READ_BATCH && !self->stopped_; ++i) {
        const Result<std::size_t> length = self->exitFlow_->tryRead(buffer);
        if (!length) {
          std::fprintf(stderr, "velun-relay: reading the exit's TUN device failed: %s\n", length.error().message().c_str());
          co_return;
        }
        if (*length == 0) break;
        // The exit core gives nullopt for a packet it sends to no client.
        if (std::optional<ExitOutput> output = self->exit_->onTunnelPacket(now(), ByteView(buffer.data(), *length))) {
          self->exitLink_->send(output->peer, std::move(output->frame));
        }
      }
      // Runs once per batch rather than once per packet.
      self->afterEvent();
    }
  }

  // Time.
  static asio::awaitable<void> timerLoop(std::shared_ptr<Service> self) {
    // One wait is always pending. When afterEvent moves the expiry, the pending wait is cancelled,
    // and that cancellation arrives here as ec.
    while (!self->stopped_) {
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (ec) continue;  // re-armed earlier: wait again
      // Reset to the far future before the cores run, so afterEvent can set the next real
      // deadline. Left at the past expiry, the timer would fire again immediately, in a busy loop.
      self->timer_.expires_at(asio::steady_timer::time_point::max());
      // The exit side runs first. execute already calls afterEvent for the entry side, so
      // afterEvent is called directly only when there is no entry role.
      if (self->exit_) self->sendFromExit(self->exit_->onTimer(now()));
      if (self->entry_) {
        self->execute(self->entry_->onTimer(now()));
      } else {
        self->afterEvent();
      }
    }
  }

  void afterEvent() {
    publish();
    // Takes the earlier of the two roles' deadlines: entry at t+5s and exit at t+2s give t+2s.
    std::optional<RelayTime> next = entry_ ? entry_->nextDeadline() : std::nullopt;
    if (exit_) {
      const std::optional<RelayTime> exitNext = exit_->nextDeadline();
      if (exitNext && (!next || *exitNext < *next)) next = exitNext;
    }
    // Only ever move the wake-up earlier; a wake-up that finds nothing due is harmless.
    if (next && *next < timer_.expiry()) timer_.expires_at(*next);
  }

  // Records are copied only when their revision changed, which avoids copying long record lists on
  // every event; counters and session counts are copied each time.
  void publish() {
    // The lock pairs with observations(), which may read published_ from any thread.
    const std::lock_guard lock(mutex_);
    if (entry_) {
      published_.entry = entry_->counters();
      if (published_.entryRecords.revision != entry_->records().revision) published_.entryRecords = entry_->records();
      published_.entrySessions = entry_->sessionCount();
    }
    if (exit_) {
      published_.exit = exit_->counters();
      if (published_.exitRecords.revision != exit_->records().revision) published_.exitRecords = exit_->records();
      published_.exitSessions = exit_->sessionCount();
    }
  }

  void stopOnStrand() {
    // A second stop does nothing.
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    if (udp_) udp_->close(ignored);
    if (wss_) wss_->stop();
    // Sessions still alive are aborted; their onClose callbacks find stopped_ set and no longer
    // reach the entry core.
    for (auto& [id, weakSession] : wssSessions_) {
      if (auto session = weakSession.lock()) session->abort();
    }
    if (entryLink_) entryLink_->close();
    if (exitLink_) exitLink_->close();
    if (exitFlow_) exitFlow_->close();
    // Together with the closes above, this wakes the loops waiting on these objects, so they can
    // see stopped_, return and drop their shared_ptr.
    timer_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  RelayServiceConfig config_;
  asio::steady_timer timer_;
  std::shared_ptr<platform::PacketFlow> exitFlow_;
  std::optional<FlowTunnel> exitTunnel_;  // outlives exit_, which points to it
  std::string exitTunnelName_;
  std::optional<EntryRelay> entry_;
  std::optional<ExitRelay> exit_;
  std::shared_ptr<LinkTransport> entryLink_;
  std::shared_ptr<LinkTransport> exitLink_;
  std::optional<udp::socket> udp_;
  std::shared_ptr<WssServer> wss_;
  // wssIds_ and wssSessions_ are inverse maps, kept in step by wssOpened and wssClosed.
  std::map<const WssSession*, WssConnectionId> wssIds_;
  std::map<WssConnectionId, std::weak_ptr<WssSession>> wssSessions_;
  WssConnectionId nextWssId_ = 1;
  std::uint16_t udpPort_ = 0;
  std::uint16_t wssPort_ = 0;
  std::uint16_t linkPort_ = 0;
  // Read and written only on the strand; the loops check it after each await.
  bool stopped_ = false;
  // Guards published_, the only state copied out for other threads.
  mutable std::mutex mutex_;
  RelayObservations published_;
};

}  // namespace

RelayServiceConfig RelayServiceConfig::forTests(const std::filesystem::path& pkiDirectory) {
  RelayServiceConfig config;
  config.pki = RelayPkiFiles::inDirectory(pkiDirectory);
  return config;
}

// The later entry in each list wins, so a client that shook hands twice gets its newest keys. A
// client missing from either role's records gives nullopt.
std::optional<RelayObservations::KeyBlocks> RelayObservations::keyBlocksOf(std::int32_t clientId) const {
  const EntryHandshake* entryHandshake = nullptr;
  const ExitHandshake* exitHandshake = nullptr;
  for (const auto& h : entryRecords.handshakes) {
    if (h.clientId == clientId) entryHandshake = &h;
  }
  for (const auto& h : exitRecords.handshakes) {
    if (h.clientId == clientId) exitHandshake = &h;
  }
  if (entryHandshake == nullptr || exitHandshake == nullptr) return std::nullopt;
  return KeyBlocks{entryHandshake->entryKey, exitHandshake->exitKey};
}

const EntryHandshake* RelayObservations::lastEntryHandshake() const {
  // The pointer stays valid only while this RelayObservations lives and its records are unchanged.
  return entryRecords.handshakes.empty() ? nullptr : &entryRecords.handshakes.back();
}

const ExitHandshake* RelayObservations::lastExitHandshake() const {
  return exitRecords.handshakes.empty() ? nullptr : &exitRecords.handshakes.back();
}

// setUp runs before start returns, so its exceptions reach the caller, and by the time it returns
// every loop has been spawned.
std::shared_ptr<RelayService> RelayService::start(asio::any_io_executor executor, RelayServiceConfig config) {
  auto service = std::make_shared<Service>(std::move(executor), std::move(config));
  service->setUp();
  return service;
}

}  // namespace velun::reference

// The tunnel provider as velund runs it, with the host's side in memory (TUN flow,
// settings, path monitor) and the reference relays on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>

#include "core/records/relay_address.hpp"
#include "core/trust/certificate_utils.hpp"
#include "platform/fake/memory_packet_flow.hpp"
#include "reference/relay/relay_service.hpp"
#include "support/run_until.hpp"
#include "test_pki.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace velun::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestPki;
using velun::testing::runUntil;

// The host's side of the provider, recorded.
class MemoryHost final : public tunnel::ProviderHost {
 public:
  // The flow runs on the same io_context as the provider and the relay, so injected packets move
  // only while the test runs the loop.
  explicit MemoryHost(boost::asio::io_context& io) : io_(io), flow(io.get_executor(), "velun0", 7) {}

  // The provider gets the test's own loop, so all of its work happens inside the runUntil and
  // run_for calls.
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  platform::PacketFlow& packetFlow() override { return flow; }
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings,
                                std::function<void(std::error_code)> completion) override {
    // Every call is recorded, a nullopt that clears the settings included, so tests can count
    // applications; each transport rebuild adds one entry.
    applied.push_back(settings);
    // The completion is posted instead of called at once, so the provider receives it on a later
    // turn of the loop, after this call has returned.
    boost::asio::post(io_, [completion = std::move(completion)] { completion({}); });
  }
  // Every change is kept in order, while a reason is kept only for a turn into reasserting; tests
  // read the last entry to see whether reasserting has ended.
  void setReasserting(bool reasserting, const std::string& reason) override {
    reassertingChanges.push_back(reasserting);
    if (reasserting) reasons.push_back(reason);
  }
  // A missing reason is stored as "(none)" so that cancelled is set on every cancel.
  void cancelTunnelWithError(std::optional<std::string> reason) override { cancelled = reason.value_or("(none)"); }
  void watchNetworkPath(std::function<void(const platform::PathStatus&)> onPathUpdate) override {
    // The provider must register this handler before a test can deliver path updates by hand.
    pathHandler = std::move(onPathUpdate);
  }
  void reportSession(const tunnel::SessionInfo& info) override { session = info; }
  // Only the latest report is kept; tests reset it to wait for a new one.
  void reportTraffic(const tunnel::TrafficInfo& info) override { traffic = info; }

  boost::asio::io_context& io_;
  platform::MemoryPacketFlow flow;
  std::vector<std::optional<platform::TunnelNetworkSettings>> applied;
  std::vector<bool> reassertingChanges;
  std::vector<std::string> reasons;
  std::optional<std::string> cancelled;
  std::function<void(const platform::PathStatus&)> pathHandler;
  std::optional<tunnel::SessionInfo> session;
  std::optional<tunnel::TrafficInfo> traffic;
};

// A first byte of 0x45 marks an IPv4 header without options, 20 bytes long; the rest fills the
// packet to the requested length.
Bytes ipPacket(std::size_t length) {
  Bytes packet(length, 0x33);
  packet[0] = 0x45;
  return packet;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every later step reads certificates and keys from this directory.
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
    // The process id plus the test name give each test its own directory and settings database.
    dir = fs::temp_directory_path() /
          ("velun-provider-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    common = *Common::open((dir / "settings.db").string());
    // Port 0 lets the system choose free ports; configuration reads the chosen ones back from the
    // relay.
    startRelay(0, 0);
  }

  // Ports 0: free ones; a relay started again on the ports it had has forgotten its clients.
  void startRelay(std::uint16_t udpPort, std::uint16_t wssPort) {
    auto config = reference::RelayServiceConfig::forTests(TestPki::directory());
    config.exit.countryCode = "DE";
    config.exit.regionCode = 2;
    config.udpPort = udpPort;
    config.wssPort = wssPort;
    // Assigning drops the previous handle, so a test that restarts the relay must stop the old one
    // first.
    relay = reference::RelayService::start(io.get_executor(), config);
  }

  void TearDown() override {
    // The provider goes first, while the relay still runs; the short run then lets handlers
    // already posted finish before the directory is removed.
    provider.reset();
    relay->stop();
    io.run_for(50ms);
    fs::remove_all(dir);
  }

  TunnelConfiguration configuration(std::optional<TransferProtocol> protocol) const {
    ConnectorData c;
    IpGeoInfoData geo;
    // The connector carries the relay address scrambled, while serverAddress below stays plain.
    geo.ip = scrambleRelayAddress("127.0.0.1");
    c.geoInfo = geo;
    c.udpPort = relay->udpPort();
    c.wssPort = relay->wssPort();
    c.wssEnabled = true;
    // The key comes from the test PKI's entry relay, so the handshake can succeed against the
    // reference relays.
    c.publicKey = PublicKey(TestPki::readBytes("entry-relay.pub.der"));
    // This exit, DE region 2, matches the relay's config and is what the session later reports as
    // "DE2".
    c.selectedServer = CountryRegionHostsData("DE", 2);
    c.selectedProtocol = protocol;
    TunnelConfiguration conf;
    conf.serverAddress = "127.0.0.1";
    conf.providerConfiguration["connectorData"] = toBytes(c.encode());
    conf.providerConfiguration["clientToken"] = toBytes(ClientTokenData{}.encode());
    // Passed as text; the first test checks that the applied settings carry an MTU of 1400.
    conf.providerConfiguration["mtu"] = std::string("1400");
    return conf;
  }

  void start(std::optional<TransferProtocol> protocol,
             const std::function<void(ProviderDependencies&)>& adjust = nullptr) {
    ProviderDependencies dependencies;
    dependencies.common = common;
    // Each call builds a fresh client context set up with the test certificates.
    dependencies.tlsContext = [] {
      auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      CertificateUtils::configureTlsContext(tls->native_handle());
      return tls;
    };
    dependencies.refreshAttempts = 0;
    // Runs after the defaults, so an adjustment can override any of them.
    if (adjust) adjust(dependencies);
    // Assigning destroys any previous provider before the new one starts.
    provider = makePacketTunnelProvider(host, dependencies);
    provider->startTunnel(configuration(protocol));
  }

  // Short bounds, so that a test sees a whole recovery in a few seconds.
  static void quickLiveness(ProviderDependencies& dependencies) {
    dependencies.liveness.silenceBound = 1s;
    dependencies.liveness.probeWindow = 1500ms;  // longer than the time stamps' second
    dependencies.liveness.tick = 100ms;
    dependencies.liveness.firstBackoff = 200ms;
    dependencies.liveness.maxBackoff = 400ms;
    dependencies.handshakeDeadline = 2s;
  }

  // Searches every recorded reason, since a test may see several before the one it checks.
  bool reasonSeen(const std::string& part) const {
    for (const auto& reason : host.reasons) {
      if (reason.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // True only if settings were applied and no cancel was recorded; a cancel ends the wait early
  // with false, and so do ten seconds with neither.
  bool up() {
    return runUntil(io, [&] { return !host.applied.empty() || host.cancelled.has_value(); }, 10s) &&
           !host.cancelled.has_value();
  }

  // The exit relay's running total, which includes earlier traffic, so tests compare it before and
  // after.
  std::uint64_t packetsAtExit() const { return relay->observations().exit.dataPacketsOpened; }

  fs::path dir;
  boost::asio::io_context io;
  MemoryHost host{io};
  std::shared_ptr<Common> common;
  std::shared_ptr<reference::RelayService> relay;
  std::unique_ptr<tunnel::TunnelProvider> provider;
};

TEST_F(ProviderTest, EachTransportCarriesPacketsToTheExitRelay) {
  for (const TransferProtocol protocol : {TransferProtocol::UDP, TransferProtocol::WSS, TransferProtocol::WSS_UDP}) {
    SCOPED_TRACE(std::string(rawValue(protocol)));
    // Cleared so that front() below holds this protocol's first settings.
    host.applied.clear();
    start(protocol);
    ASSERT_TRUE(up()) << host.cancelled.value_or("");
    const auto& settings = host.applied.front();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->ipv4->addresses.front(), *platform::Ipv4Prefix::parse("100.64.0.2/32"));
    EXPECT_EQ(settings->tunnelRemoteAddress, "127.0.0.1");
    EXPECT_EQ(settings->mtu, 1400);
    ASSERT_TRUE(host.session.has_value());
    EXPECT_EQ(host.session->protocol, rawValue(protocol));
    EXPECT_EQ(host.session->exitLocation, "DE2");
    const std::uint64_t before = packetsAtExit();
    // Packets of 20 bytes or less never leave.
    host.flow.inject(ipPacket(20));
    for (int i = 0; i < 5; ++i) host.flow.inject(ipPacket(100 + static_cast<std::size_t>(i)));
    // The five packets of 100 to 104 bytes must all arrive.
    EXPECT_TRUE(runUntil(io, [&] { return packetsAtExit() >= before + 5; }, 5s));
    // Another 100 ms gives the 20-byte packet time to arrive if it were sent, so the equality
    // below shows that it was dropped.
    io.run_for(100ms);
    EXPECT_EQ(packetsAtExit(), before + 5);
    bool stopped = false;
    provider->stopTunnel(tunnel::StopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(runUntil(io, [&] { return stopped; }, 5s));
    // Destroyed before the next protocol starts its own provider.
    provider.reset();
  }
}

TEST_F(ProviderTest, PathChangeRebuildsTheTransportWithTheSameKeys) {
  start(TransferProtocol::UDP);
  ASSERT_TRUE(up());
  platform::PathStatus wifi;
  wifi.satisfied = true;
  wifi.usesWifi = true;
  host.pathHandler(wifi);  // the first path: nothing happens
  EXPECT_EQ(host.applied.size(), 1u);
  platform::PathStatus wired = wifi;
  wired.usesWifi = false;
  wired.usesWired = true;
  // Moving from Wi-Fi to wired counts as a change, so the transport is rebuilt and the settings
  // are applied a second time.
  host.pathHandler(wired);
  ASSERT_TRUE(runUntil(io, [&] { return host.applied.size() == 2; }, 5s));
  // Reasserting until the relays answer on the new transport (their next time stamp).
  EXPECT_TRUE(runUntil(io, [&] { return host.reassertingChanges.size() >= 2; }, 5s));
  // Exactly one turn into reasserting and one back, with no flapping in between.
  EXPECT_EQ(host.reassertingChanges, (std::vector<bool>{true, false}));
  const std::uint64_t before = packetsAtExit();
  host.flow.inject(ipPacket(200));
  // After the rebuild, a packet reaches the exit exactly once.
  EXPECT_TRUE(runUntil(io, [&] { return packetsAtExit() == before + 1; }, 5s));
}

TEST_F(ProviderTest, RelayThatRestartsAndForgotTheSessionCarriesTrafficAgain) {
  for (const TransferProtocol protocol : {TransferProtocol::UDP, TransferProtocol::WSS}) {
    SCOPED_TRACE(std::string(rawValue(protocol)));
    host.reassertingChanges.clear();
    host.reasons.clear();
    start(protocol, quickLiveness);
    ASSERT_TRUE(up()) << host.cancelled.value_or("");
    // Cleared so the wait below needs a report made after the tunnel came up.
    host.traffic.reset();
    // The relays' time stamps have begun: their end will be noticed.
    ASSERT_TRUE(runUntil(io, [&] { return host.traffic && host.traffic->bytesIn > 0; }, 3s));
    // Remembered so the relay comes back on the same ports, where by startRelay's comment it has
    // forgotten the client.
    const std::uint16_t udpPort = relay->udpPort();
    const std::uint16_t wssPort = relay->wssPort();
    relay->stop();
    // No traffic from the client: the missing time stamps tell.
    ASSERT_TRUE(runUntil(io, [&] { return !host.reasons.empty(); }, 5s));
    // Either the silence bound or a socket error may notice the stop first, so both reasons are
    // accepted.
    EXPECT_TRUE(reasonSeen("no answer from the relays") || reasonSeen("transport failed")) << host.reasons.front();
    EXPECT_FALSE(host.cancelled.has_value());
    // With back-offs of 200 and 400 ms, a second of absence leaves room for handshakes to fail.
    io.run_for(1s);  // away long enough for new handshakes to fail
    EXPECT_TRUE(reasonSeen("new handshake failed"));
    startRelay(udpPort, wssPort);
    // Reasserting ends only once the tunnel is connected again to the restarted relay.
    ASSERT_TRUE(runUntil(io, [&] { return !host.reassertingChanges.back(); }, 5s));
    const std::uint64_t before = packetsAtExit();
    host.flow.inject(ipPacket(120));
    EXPECT_TRUE(runUntil(io, [&] { return packetsAtExit() == before + 1; }, 3s));
    EXPECT_FALSE(host.cancelled.has_value());
    bool stopped = false;
    // The stop callback is not awaited; the reset right after destroys the provider before the
    // next protocol.
    provider->stopTunnel(tunnel::StopReason::userInitiated, [&] { stopped = true; });
    provider.reset();
  }
}

TEST_F(ProviderTest, WakeFromSleepProbesTheRelaysAtOnce) {
  std::chrono::nanoseconds asleep = 0s;
  start(TransferProtocol::UDP, [&](ProviderDependencies& dependencies) {
    quickLiveness(dependencies);
    dependencies.liveness.silenceBound = 60s;  // the bound plays no part here
    // The test owns the time asleep, so raising it acts as a sleep without touching real clocks.
    dependencies.timeAsleep = [&] { return asleep; };
  });
  ASSERT_TRUE(up());
  // A few 100 ms ticks pass first, so the detector sees zero before the growth.
  io.run_for(300ms);
  ASSERT_EQ(host.applied.size(), 1u);
  asleep += 90s;
  // The wake rebuilds the transport, seen as a second application of settings, long before the 60
  // s bound could act.
  ASSERT_TRUE(runUntil(io, [&] { return host.applied.size() == 2; }, 2s));
  EXPECT_TRUE(reasonSeen("woke from sleep"));
  EXPECT_TRUE(runUntil(io, [&] { return !host.reassertingChanges.back(); }, 3s));
  // The app message does the same, for a machine whose clocks cannot tell.
  const std::size_t applied = host.applied.size();
  std::optional<Bytes> answer;
  // The message is echoed back, and the provider also treats "wake" as a wake, applying the
  // settings once more.
  provider->handleAppMessage(toBytes("wake"), [&](std::optional<Bytes> reply) { answer = std::move(reply); });
  EXPECT_EQ(answer, toBytes("wake"));
  EXPECT_TRUE(runUntil(io, [&] { return host.applied.size() > applied; }, 2s));
}

TEST_F(ProviderTest, StartsThatCannotGoOnAreCancelledWithTheirReason) {
  struct Case {
    const char* name;
    std::function<TunnelConfiguration()> configuration;
    const char* reason;
  };
  // Each case breaks the configuration in one way, and the cancel reason must contain the listed
  // text.
  const Case cases[] = {
      {"no connector", [&] { auto c = configuration(TransferProtocol::UDP); c.providerConfiguration.erase("connectorData"); return c; },
       "no client token or connector"},
      {"connector not JSON", [&] { auto c = configuration(TransferProtocol::UDP); c.providerConfiguration["connectorData"] = toBytes("{x"); return c; },
       "cannot be decoded"},
      {"unsupported protocol", [&] { return configuration(TransferProtocol::HTTPS); }, "not one the tunnel supports"},
      {"no protocol", [&] { return configuration(std::nullopt); }, "not one the tunnel supports"},
  };
  for (const auto& c : cases) {
    host.cancelled.reset();
    ProviderDependencies dependencies;
    dependencies.common = common;
    dependencies.refreshAttempts = 0;
    provider = makePacketTunnelProvider(host, dependencies);
    provider->startTunnel(c.configuration());
    // Cancellation is awaited on the loop, since it may come after startTunnel returns.
    ASSERT_TRUE(runUntil(io, [&] { return host.cancelled.has_value(); }, 5s)) << c.name;
    EXPECT_NE(host.cancelled->find(c.reason), std::string::npos) << c.name << ": " << *host.cancelled;
  }
}

// An exception thrown inside one of the tunnel's coroutines cancels that tunnel with
// the reason; it never reaches the event loop, which goes on running.
TEST_F(ProviderTest, ExceptionInsideATunnelCoroutineCancelsTheTunnelOnly) {
  for (const TransferProtocol protocol : {TransferProtocol::UDP, TransferProtocol::WSS}) {
    SCOPED_TRACE(std::string(rawValue(protocol)));
    host.cancelled.reset();
    start(protocol, [](ProviderDependencies& dependencies) {
      dependencies.handshakeDeadline = 3s;
      // The hook throws inside the tunnel's coroutine when a socket is prepared.
      dependencies.prepareSocket = [](int) { throw std::runtime_error("socket set-up exploded"); };
    });
    ASSERT_TRUE(runUntil(io, [&] { return host.cancelled.has_value(); }, 5s));
    // Only the UDP reason is checked word for word; for WSS the test requires only that a cancel
    // happens.
    if (protocol == TransferProtocol::UDP) {
      EXPECT_NE(host.cancelled->find("the tunnel start failed: socket set-up exploded"), std::string::npos)
          << *host.cancelled;
    }
    // No settings were applied, so the throw came before the tunnel was up.
    EXPECT_TRUE(host.applied.empty());
  }
  bool stillRunning = false;
  // A handler posted after the failures still runs, which shows the exceptions did not stop the
  // loop.
  boost::asio::post(io, [&] { stillRunning = true; });
  EXPECT_TRUE(runUntil(io, [&] { return stillRunning; }, 1s));
}

TEST_F(ProviderTest, FailedHandshakeIsReportedWithItsReason) {
  // The relay from SetUp is replaced by one whose exit relay signs wrongly.
  relay->stop();
  auto config = reference::RelayServiceConfig::forTests(TestPki::directory());
  config.exit.countryCode = "DE";
  config.exit.regionCode = 2;
  config.exit.faults.wrongSignature = true;
  relay = reference::RelayService::start(io.get_executor(), config);
  start(TransferProtocol::UDP);
  ASSERT_TRUE(runUntil(io, [&] { return host.cancelled.has_value(); }, 5s));
  // The cancel reason carries the name of the validation error, so the host sees why the handshake
  // failed.
  EXPECT_NE(host.cancelled->find("CERTIFICATE_SIGNATURE_VALIDATION_FAILED"), std::string::npos) << *host.cancelled;
}

TEST_F(ProviderTest, AppMessagesAreAnsweredWithTheSameBytes) {
  // Nothing is started here: app messages are answered even without a tunnel.
  ProviderDependencies dependencies;
  dependencies.common = common;
  provider = makePacketTunnelProvider(host, dependencies);
  std::optional<Bytes> answer;
  // The trailing zero byte must come back too, and since the reply is checked without running the
  // loop, it must arrive within the call.
  provider->handleAppMessage(Bytes{1, 2, 3, 0}, [&](std::optional<Bytes> reply) { answer = std::move(reply); });
  EXPECT_EQ(answer, (Bytes{1, 2, 3, 0}));
}

}  // namespace
}  // namespace velun::tunnel

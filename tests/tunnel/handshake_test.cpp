// The client's handshakes against the reference relay over real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>

#include "core/crypto/base64.hpp"
#include "core/records/relay_address.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/relay_service.hpp"
#include "support/failing_random.hpp"
#include "support/run_until.hpp"
#include "test_pki.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"
#include "tunnel/handshake/exit_relay_exchange.hpp"
#include "tunnel/handshake/handshake_utils_ws.hpp"
#include "tunnel/handshake/udp_handshake.hpp"
#include "tunnel/handshake/udp_handshake_header.hpp"

namespace velun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reference::RelayService;
using reference::RelayServiceConfig;
using testing::TestPki;
using velun::testing::runUntil;

// Runs the relay and the client on one io_context, so runUntil drives both. Each test has its own
// temporary directory and settings database. The relay's exit is set to DE region 2, matching the
// selectedServer of the connector.
class HandshakeTest : public ::testing::Test {
 protected:
  // Done once per suite: the client's CA certificate variable points at the test intermediate,
  // overwriting any value already set.
  static void SetUpTestSuite() {
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  void SetUp() override {
    // The pid and the test name keep the databases of parallel runs and of separate tests apart.
    directory = fs::temp_directory_path() / ("velun-handshake-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory);
    common = *Common::open((directory / "settings.db").string());
    config = RelayServiceConfig::forTests(TestPki::directory());
    config.exit.countryCode = "DE";
    config.exit.regionCode = 2;
  }

  void TearDown() override {
    // The relay is stopped and the loop runs briefly, so its pending handlers end before the
    // directory holding the database is removed.
    if (relay) relay->stop();
    io.run_for(50ms);
    fs::remove_all(directory);
  }

  template <class Coroutine>
  void spawn(Coroutine coroutine) {
    // The coroutine is detached; callers learn of its end through captured state polled with
    // runUntil.
    boost::asio::co_spawn(io, std::move(coroutine), boost::asio::detached);
  }

  void startRelay() { relay = RelayService::start(io.get_executor(), config); }

  // Points at the loopback relay, with the address stored in the scrambled form that the connector
  // holds. The key is the entry relay's public key from the test PKI.
  ConnectorData connector(TransferProtocol protocol) const {
    ConnectorData c;
    IpGeoInfoData geo;
    geo.ip = scrambleRelayAddress("127.0.0.1");
    c.geoInfo = geo;
    c.udpPort = relay->udpPort();
    c.wssPort = relay->wssPort();
    c.wssEnabled = true;
    c.publicKey = PublicKey(TestPki::readBytes("entry-relay.pub.der"));
    c.selectedServer = CountryRegionHostsData("DE", 2);
    c.selectedProtocol = protocol;
    return c;
  }

  // A new TLS client context per handshake, configured by CertificateUtils. A relay certificate
  // outside the intermediate is refused by it, as a later test shows.
  std::shared_ptr<boost::asio::ssl::context> tls() const {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    CertificateUtils::configureTlsContext(context->native_handle());
    return context;
  }

  // result stays empty until the coroutine ends. failure holds the client's last recorded reason,
  // and took is the measured wall time.
  struct Outcome {
    std::optional<Result<HandshakeResult>> result;
    std::optional<ConnectionError> failure;
    std::chrono::steady_clock::duration took{};
  };

  // Runs one handshake of the given protocol on the test's event loop.
  Outcome handshake(TransferProtocol protocol, std::chrono::milliseconds deadline = 10s) {
    Outcome outcome;
    HandshakeOptions options;
    options.deadline = deadline;
    const ClientTokenData token;
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<HandshakeUtils> udp;
    std::shared_ptr<HandshakeUtilsWS> wss;
    if (protocol == TransferProtocol::UDP) {
      udp = std::make_shared<HandshakeUtils>(io.get_executor(), token, VPNType::twoVPNNodes, connector(protocol),
                                             common, options);
      // UDP uses HandshakeUtils. WSS and WSS_UDP use HandshakeUtilsWS, which also receives the
      // token's JSON as bytes.
      spawn([&, udp]() -> boost::asio::awaitable<void> { outcome.result = co_await udp->performHandshake(); });
    } else {
      wss = std::make_shared<HandshakeUtilsWS>(io.get_executor(), token, toBytes(token.encode()), connector(protocol),
                                               protocol, common, tls(), options);
      spawn([&, wss]() -> boost::asio::awaitable<void> { outcome.result = co_await wss->performHandshake(); });
    }
    // The 5 s beyond the deadline means a hang shows up as a failed expectation rather than a test
    // that never ends.
    EXPECT_TRUE(runUntil(io, [&] { return outcome.result.has_value(); }, deadline + 5s));
    outcome.took = std::chrono::steady_clock::now() - started;
    outcome.failure = udp ? udp->lastFailure() : wss->lastFailure();
    // The WebSocket client is kept so tests can check whether it is still open.
    lastWebSocket = wss ? wss->webSocketClient() : nullptr;
    return outcome;
  }

  // A known fault must end with sessionIsNull in under 1 s, with the given text in the reason.
  void expectFailsFast(TransferProtocol protocol, const std::string& reasonPart) {
    const Outcome outcome = handshake(protocol);
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->error(), make_error_code(HandshakeError::sessionIsNull));
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_NE(outcome.failure->description().find(reasonPart), std::string::npos) << outcome.failure->description();
    EXPECT_LT(outcome.took, 1s) << outcome.failure->description();
  }

  fs::path directory;
  boost::asio::io_context io;
  std::shared_ptr<Common> common;
  RelayServiceConfig config;
  std::shared_ptr<RelayService> relay;
  std::shared_ptr<tunnel::WebSocketClient> lastWebSocket;
};

// Along with equal keys, a successful handshake stores the exit's country, DE, and turns automatic
// reconnection on. The entry block is compared only on its encryption keys, the exit block as a
// whole.
TEST_F(HandshakeTest, UdpBothSidesDeriveTheSameKeysDespiteRepeatedDatagrams) {
  config.exit.enforceSwitchConnection = true;
  startRelay();
  const Outcome outcome = handshake(TransferProtocol::UDP);
  ASSERT_TRUE(outcome.result && outcome.result->ok()) << (outcome.failure ? outcome.failure->description() : "");
  const HandshakeResult& result = **outcome.result;
  const auto keys = relay->observations().keyBlocksOf(result.clientId);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->entryKey.clientWriteEncryptionKey, result.velunSessionKey1.clientWriteEncryptionKey);
  EXPECT_EQ(keys->entryKey.serverWriteEncryptionKey, result.velunSessionKey1.serverWriteEncryptionKey);
  EXPECT_EQ(keys->exitKey, result.velunSessionKey2);
  EXPECT_GT(result.clientId, 0);
  EXPECT_EQ(common->text("clientCountryCode")->value_or(""), "DE");
  EXPECT_TRUE(*common->isAutoReconnect());
  EXPECT_LT(outcome.took, 2s);
}

TEST_F(HandshakeTest, WebSocketAndWebSocketThenUdp) {
  config.entry.faults.binaryBeforeWssReply = true;  // a data message first is ignored
  startRelay();
  // One relay serves both protocols in turn.
  for (const TransferProtocol protocol : {TransferProtocol::WSS, TransferProtocol::WSS_UDP}) {
    const Outcome outcome = handshake(protocol);
    ASSERT_TRUE(outcome.result && outcome.result->ok()) << (outcome.failure ? outcome.failure->description() : "");
    const HandshakeResult& result = **outcome.result;
    const auto keys = relay->observations().keyBlocksOf(result.clientId);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->exitKey, result.velunSessionKey2);
    // The entry block is the relay's key alone: no MAC keys, no IVs.
    EXPECT_EQ(result.velunSessionKey1.clientWriteEncryptionKey, result.velunSessionKey1.serverWriteEncryptionKey);
    EXPECT_FALSE(result.velunSessionKey1.clientWriteMacKey.has_value());
    EXPECT_FALSE(result.velunSessionKey1.serverWriteIv.has_value());
    // The WebSocket stays open for WSS only.
    ASSERT_TRUE(lastWebSocket);
    // Only WSS keeps the WebSocket open after the handshake; WSS_UDP leaves it closed.
    EXPECT_EQ(lastWebSocket->opened(), protocol == TransferProtocol::WSS) << rawValue(protocol);
    lastWebSocket->close();
  }
}

// Each case rebuilds the configuration, so one fault never carries over to the next. The relay is
// stopped, and the loop runs 20 ms, before the next case starts a new one.
TEST_F(HandshakeTest, KnownFailuresEndAtOnce) {
  struct Case {
    const char* name;
    std::function<void(RelayServiceConfig&)> fault;
    TransferProtocol protocol;
    const char* reason;
  };
  const Case cases[] = {
      {"entry signature", [](auto& c) { c.entry.faults.wrongSignature = true; }, TransferProtocol::UDP,
       "entry relay public key validation failed"},
      {"entry reply code", [](auto& c) { c.entry.faults.replyCode = ServerHelloReplyCode::REPLY_CODE_TOKEN_EXPIRED; },
       TransferProtocol::UDP, "handshake failed with reply: "},
      {"exit signature", [](auto& c) { c.exit.faults.wrongSignature = true; }, TransferProtocol::UDP,
       "CERTIFICATE_SIGNATURE_VALIDATION_FAILED"},
      {"exit certificate of another CA", [](auto& c) { c.exit.faults.foreignCertificate = true; },
       TransferProtocol::UDP, "CERTIFICATE_SIGNATURE_VALIDATION_FAILED"},
      {"exit reply code",
       [](auto& c) { c.exit.faults.replyCode = ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED; },
       TransferProtocol::UDP, "serverHello reply code : REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED"},
      {"fragments reversed", [](auto& c) { c.entry.faults.reverseFragments = true; }, TransferProtocol::UDP,
       "does not decode"},
      {"exit signature over WSS", [](auto& c) { c.exit.faults.wrongSignature = true; }, TransferProtocol::WSS,
       "CERTIFICATE_SIGNATURE_VALIDATION_FAILED"},
      {"exit certificate over WSS_UDP", [](auto& c) { c.exit.faults.foreignCertificate = true; },
       TransferProtocol::WSS_UDP, "CERTIFICATE_SIGNATURE_VALIDATION_FAILED"},
  };
  // Reversed fragments must fail as "does not decode", because the client joins the fragments in
  // the order it collected them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = RelayServiceConfig::forTests(TestPki::directory());
    config.exit.countryCode = "DE";
    config.exit.regionCode = 2;
    c.fault(config);
    startRelay();
    expectFailsFast(c.protocol, c.reason);
    relay->stop();
    io.run_for(20ms);
  }
}

// The relay's exit reply code is TOKEN_EXPIRED, yet WSS succeeds. Over UDP the same kind of fault
// ends with the reply code in the reason.
TEST_F(HandshakeTest, WebSocketPathDoesNotLookAtTheReplyCode) {
  config.exit.faults.replyCode = ServerHelloReplyCode::REPLY_CODE_TOKEN_EXPIRED;
  startRelay();
  const Outcome outcome = handshake(TransferProtocol::WSS);
  ASSERT_TRUE(outcome.result && outcome.result->ok()) << (outcome.failure ? outcome.failure->description() : "");
  lastWebSocket->close();
}

// The relay's own repeat of the first fragment fills the gap, and the handshake completes.
TEST_F(HandshakeTest, LostFirstFragmentIsMadeGoodByItsRepeat) {
  config.entry.faults.dropOnce = reference::EntryFaults::Drop::firstFragment;
  startRelay();
  const Outcome outcome = handshake(TransferProtocol::UDP);
  EXPECT_TRUE(outcome.result && outcome.result->ok()) << (outcome.failure ? outcome.failure->description() : "");
}

// With resendDuplicates off, each loss is repaired only by the client's retry, which sends a new
// message 1. That is why at least two client hellos are expected, and why the keys are looked up
// by the finished attempt's clientId.
TEST_F(HandshakeTest, LostDatagramsAreSentAgainWithFreshMessages) {
  using Drop = reference::EntryFaults::Drop;
  struct Case {
    const char* name;
    Drop drop;
    std::uint64_t minimumClientHellos;  // a fresh message 1 is part of the repair
  };
  // Without the relay's own repeats, only the client's retries make good the loss.
  const Case cases[] = {
      {"entry server hello lost", Drop::entryServerHello, 2},
      {"first fragment lost", Drop::firstFragment, 2},
      {"second fragment lost", Drop::secondFragment, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = RelayServiceConfig::forTests(TestPki::directory());
    config.exit.countryCode = "DE";
    config.exit.regionCode = 2;
    config.entry.faults.resendDuplicates = false;
    config.entry.faults.dropOnce = c.drop;
    startRelay();
    const Outcome outcome = handshake(TransferProtocol::UDP);
    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_TRUE(outcome.result->ok()) << (outcome.failure ? outcome.failure->description() : "");
    EXPECT_LT(outcome.took, 5s);
    const auto seen = relay->observations();
    EXPECT_GE(seen.entry.clientHellos, c.minimumClientHellos);
    // The keys are those of the attempt that finished, on both sides.
    const auto keys = seen.keyBlocksOf((*outcome.result)->clientId);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->exitKey, (*outcome.result)->velunSessionKey2);
    relay->stop();
    io.run_for(20ms);
  }
}

// With a 600 ms deadline, both UDP and WSS must end between 550 ms and 3 s.
TEST_F(HandshakeTest, SilentRelayEndsAtTheDeadline) {
  config.entry.faults.silent = true;
  startRelay();
  for (const TransferProtocol protocol : {TransferProtocol::UDP, TransferProtocol::WSS}) {
    const Outcome outcome = handshake(protocol, 600ms);
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.result->ok());
    EXPECT_GE(outcome.took, 550ms);
    EXPECT_LT(outcome.took, 3s);
  }
}

// The relay presents a WSS certificate outside the intermediate; TLS refuses it, and the reason
// reads "WebSocket failed".
TEST_F(HandshakeTest, WebSocketCertificateOutsideTheIntermediateIsRefusedByTls) {
  config.pki.useForeignWssCertificate(TestPki::directory());
  startRelay();
  expectFailsFast(TransferProtocol::WSS, "WebSocket failed");
}

// Four connectors each lack one part: the key, the server, the geo data, or a usable port, since
// 70000 is beyond 16 bits. Each must end within 2 s with a recorded reason. oneVPNNode ends with
// sessionIsNull.
TEST_F(HandshakeTest, MissingConnectorPartsFailCleanly) {
  startRelay();
  ConnectorData noKey = connector(TransferProtocol::UDP);
  noKey.publicKey.reset();
  ConnectorData noServer = connector(TransferProtocol::UDP);
  noServer.selectedServer.reset();
  ConnectorData noGeo = connector(TransferProtocol::UDP);
  noGeo.geoInfo.reset();
  ConnectorData badPort = connector(TransferProtocol::UDP);
  badPort.udpPort = 70000;
  for (const ConnectorData& broken : {noKey, noServer, noGeo, badPort}) {
    HandshakeUtils utils(io.get_executor(), ClientTokenData{}, VPNType::twoVPNNodes, broken, common);
    std::optional<Result<HandshakeResult>> result;
    spawn([&]() -> boost::asio::awaitable<void> { result = co_await utils.performHandshake(); });
    ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }, 2s));
    EXPECT_FALSE(result->ok());
    EXPECT_TRUE(utils.lastFailure().has_value());
  }
  HandshakeUtils single(io.get_executor(), ClientTokenData{}, VPNType::oneVPNNode, connector(TransferProtocol::UDP),
                        common);
  std::optional<Result<HandshakeResult>> result;
  spawn([&]() -> boost::asio::awaitable<void> { result = co_await single.performHandshake(); });
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }, 2s));
  EXPECT_EQ(result->error(), make_error_code(HandshakeError::sessionIsNull));
}

// Without fresh randomness no hello leaves: the handshake ends at once with the reason.
TEST_F(HandshakeTest, FailedRandomGeneratorEndsTheHandshake) {
  startRelay();
  ASSERT_TRUE(common->deviceIdentifier().ok());  // made once, before the generator fails
  HandshakeUtils utils(io.get_executor(), ClientTokenData{}, VPNType::twoVPNNodes, connector(TransferProtocol::UDP),
                       common);
  // The generator fails from here until failing goes out of scope at the end of the test.
  const testing::FailingRandomGenerator failing;
  std::optional<Result<HandshakeResult>> result;
  spawn([&]() -> boost::asio::awaitable<void> { result = co_await utils.performHandshake(); });
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }, 1s));
  EXPECT_FALSE(result->ok());
  ASSERT_TRUE(utils.lastFailure().has_value());
  EXPECT_NE(utils.lastFailure()->description().find("random generator failed"), std::string::npos)
      << utils.lastFailure()->description();
}

// A plain entry hello would let whoever replays one choose the header key: refused,
// whatever it holds, before anything of it is believed.
TEST_F(HandshakeTest, UnsealedEntryHelloIsRefused) {
  startRelay();
  // Drives the UDP state machine directly, without sockets. start must give exactly one datagram,
  // message 1.
  UdpHandshake machine({ClientTokenData{}, connector(TransferProtocol::UDP), "id", false, "1", nullptr,
                        VPNType::twoVPNNodes});
  ASSERT_EQ(machine.start().send.size(), 1u);
  // The reply is a header with both flags false, followed by JSON in the clear instead of sealed
  // data. It must be refused as unsealed, and nothing may be sent in answer.
  const auto header = UDPHandshakeHeader(false, false).bytes();
  Bytes reply(header.begin(), header.end());
  const std::string json = R"({"rc":0,"k":"AAAA","r":"AAAA","s":"AAAA","aes":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  reply.insert(reply.end(), json.begin(), json.end());
  const UdpHandshake::Step step = machine.onDatagram(reply);
  ASSERT_TRUE(step.failure.has_value());
  EXPECT_NE(step.failure->description().find("unsealed"), std::string::npos) << step.failure->description();
  EXPECT_TRUE(step.send.empty());
}

// The connector holds only the selected server. The decoded exit hello must carry the same
// non-empty application version that Common reports.
TEST(ExitRelayHello, CarriesTheApplicationVersionLikeTheEntryHello) {
  ConnectorData connector;
  connector.selectedServer = CountryRegionHostsData("DE", 2);
  ConnectionError failure;
  const std::optional<ExitRelayHello> hello = makeExitRelayHello(connector, ClientTokenData{}, failure);
  ASSERT_TRUE(hello.has_value()) << failure.message;
  const auto decoded = ExitRelayClientHelloData::decode(asBytes(hello->json));
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(Common::appVersionCode().ok());
  EXPECT_FALSE(decoded->clientHelloData.appVersion.empty());
  EXPECT_EQ(decoded->clientHelloData.appVersion, *Common::appVersionCode());
}

// The URL carries the base64 token raw, as the relay's target parser expects it. Without geoInfo
// there is no host, so no URL is made.
TEST(HandshakeUrl, IsWrittenExactlyWithNothingEscaped) {
  ConnectorData connector;
  IpGeoInfoData geo;
  geo.ip = scrambleRelayAddress("10.1.2.3");
  connector.geoInfo = geo;
  connector.wssPort = 8443;
  const Bytes token{0xFB, 0xFF, 0xFE, 0x01};  // base64 "+//+AQ=="
  EXPECT_EQ(HandshakeUtilsWS::makeUrl(connector, "UUID-1", token),
            "wss://10.1.2.3:8443/velunvpn?sessionToken=UUID-1&clientTokenCompressed=false&clientToken=+//+AQ==");
  connector.geoInfo.reset();
  EXPECT_FALSE(HandshakeUtilsWS::makeUrl(connector, "UUID-1", token).has_value());
}

}  // namespace
}  // namespace velun

// The relay on real loopback sockets: a hand-made UDP client, the project's WebSocket
// client, both roles in one process or joined by the UDP link.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "core/crypto/base64.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/relay_service.hpp"
#include "support/run_until.hpp"
#include "test_client.hpp"
#include "test_pki.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace velun::reference {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::TestClient;
using velun::testing::runUntil;
using velun::testing::TestPki;

Bytes dataPacket(std::optional<ByteView> headerKey, ByteView bodyKey, std::int32_t clientId) {
  VelunPacketData packet = VelunPacketData::outbound(PacketType::data);
  packet.setClientId(clientId);
  packet.setHeaderFlag();
  return DataSymmetricKeyUtil::encryptPacket(headerKey, bodyKey, packet, {Bytes(60, 0x45)}).value();
}

// A UDP socket of the client that keeps every datagram it receives.
class UdpClientSocket {
 public:
  UdpClientSocket(boost::asio::io_context& io, std::uint16_t relayPort)
      : socket_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        relay_(boost::asio::ip::make_address("127.0.0.1"), relayPort) {
    receive();
  }

  void send(ByteView datagram) { socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), relay_); }

  std::vector<Bytes> received;

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      received.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      receive();
    });
  }

  udp::socket socket_;
  udp::endpoint relay_;
  udp::endpoint from_;
  std::array<std::uint8_t, 65536> buffer_{};
};

class RelayServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  void TearDown() override {
    for (auto& relay : relays) relay->stop();
    io.run_for(50ms);
  }

  std::shared_ptr<RelayService> start(RelayServiceConfig config) {
    relays.push_back(RelayService::start(io.get_executor(), std::move(config)));
    return relays.back();
  }

  struct UdpOutcome {
    std::optional<VelunSessionKey> entryKey;
    std::optional<ServerHelloData> exitHello;
    std::optional<VelunSessionKey> exitKey;
  };

  // The whole UDP handshake over loopback, each wait bounded.
  UdpOutcome udpHandshake(TestClient& client, UdpClientSocket& socket) {
    UdpOutcome outcome;
    socket.send(client.message1(connectorKey));
    if (!runUntil(io, [&] { return !socket.received.empty(); }, 5s)) return outcome;
    const Bytes message2 = socket.received.front();
    const Result<ServerHelloData> hello = client.openEntryServerHello(message2);
    if (!hello || !TestClient::entrySignatureValid(*hello, connectorKey)) return outcome;
    outcome.entryKey = client.entryKeyFrom(*hello);
    socket.send(client.message3(outcome.entryKey->clientWriteEncryptionKey, client.exitHello()));
    std::vector<Bytes> fragments;
    runUntil(io, [&] {
      fragments = TestClient::collectFragments(message2.size(), {socket.received.begin() + 1, socket.received.end()});
      return fragments.size() == 2;
    }, 5s);
    if (Result<ServerHelloData> exitHello = TestClient::joinFragments(outcome.entryKey->clientWriteEncryptionKey, fragments)) {
      outcome.exitHello = *exitHello;
      outcome.exitKey = client.exitKeyFrom(*exitHello);
    }
    return outcome;
  }

  std::shared_ptr<boost::asio::ssl::context> clientTls() {
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    EXPECT_TRUE(CertificateUtils::configureTlsContext(tls->native_handle()));
    return tls;
  }

  std::string wssUrl(std::uint16_t port, const TestClient& client) {
    return "wss://127.0.0.1:" + std::to_string(port) + "/velunvpn?sessionToken=U&clientTokenCompressed=false&clientToken=" +
           base64::encode(asBytes(client.token.encode()));
  }

  boost::asio::io_context io;
  std::vector<std::shared_ptr<RelayService>> relays;
  PublicKey connectorKey{TestPki::readBytes("entry-relay.pub.der")};
};

TEST_F(RelayServiceTest, UdpHandshakeOnLoopbackAndTheRelaysKeyBlocks) {
  const auto relay = start(RelayServiceConfig::forTests(TestPki::directory()));
  ASSERT_NE(relay->udpPort(), 0);
  ASSERT_NE(relay->wssPort(), 0);
  TestClient client;
  UdpClientSocket socket(io, relay->udpPort());
  const UdpOutcome outcome = udpHandshake(client, socket);
  ASSERT_TRUE(outcome.exitHello);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(*outcome.exitHello));

  const RelayObservations seen = relay->observations();
  const auto keys = seen.keyBlocksOf(outcome.exitHello->clientId);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->entryKey, *outcome.entryKey);
  EXPECT_EQ(keys->exitKey, *outcome.exitKey);
  EXPECT_EQ(seen.entry.clientHellos, 1u);
  EXPECT_EQ(seen.entry.entryServerHelloResends, 1u);
  EXPECT_EQ(seen.entry.fragmentResends, 1u);
  EXPECT_EQ(socket.received.size(), 5u);  // message 2 twice, the first fragment twice, the second

  // Data after the handshake reaches the exit role, which opens it.
  socket.send(dataPacket(outcome.entryKey->clientWriteEncryptionKey, outcome.exitKey->clientWriteEncryptionKey,
                         outcome.exitHello->clientId));
  EXPECT_TRUE(runUntil(io, [&] { return relay->observations().exit.dataPacketsOpened == 1; }, 5s));
}

TEST_F(RelayServiceTest, EntryAndExitJoinedByTheUdpLink) {
  RelayServiceConfig exitConfig = RelayServiceConfig::forTests(TestPki::directory());
  exitConfig.role = RelayRole::exit;
  const auto exitRelay = start(exitConfig);
  ASSERT_NE(exitRelay->linkPort(), 0);
  EXPECT_EQ(exitRelay->udpPort(), 0);

  RelayServiceConfig entryConfig = RelayServiceConfig::forTests(TestPki::directory());
  entryConfig.role = RelayRole::entry;
  entryConfig.exitLink = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), exitRelay->linkPort());
  const auto entryRelay = start(entryConfig);

  TestClient client;
  UdpClientSocket socket(io, entryRelay->udpPort());
  const UdpOutcome outcome = udpHandshake(client, socket);
  ASSERT_TRUE(outcome.exitHello);
  EXPECT_EQ(entryRelay->observations().lastEntryHandshake()->entryKey, *outcome.entryKey);
  EXPECT_EQ(exitRelay->observations().lastExitHandshake()->exitKey, *outcome.exitKey);
  EXPECT_EQ(entryRelay->observations().exitSessions, 0u);
}

TEST_F(RelayServiceTest, WssThenUdpData) {
  const auto relay = start(RelayServiceConfig::forTests(TestPki::directory()));
  TestClient client;
  tunnel::WebSocketClientOptions options;
  options.tls = clientTls();
  auto ws = tunnel::WebSocketClient::create(io.get_executor(), wssUrl(relay->wssPort(), client), options);
  ASSERT_TRUE(ws->connect());
  ws->setState(tunnel::WebSocketClientState::opened);
  ws->startHandshakeReceiveLoop();
  ASSERT_TRUE(ws->sendText(client.exitHello().encode()));
  ASSERT_TRUE(runUntil(io, [&] { return ws->state() == tunnel::WebSocketClientState::handshaked; }, 5s));

  const ServerHelloData hello = ServerHelloData::decode(asBytes(*ws->serverHello())).value();
  ASSERT_TRUE(hello.aesForVelunHeader);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(hello));
  const VelunSessionKey exitKey = client.exitKeyFrom(hello).value();
  const auto keys = relay->observations().keyBlocksOf(hello.clientId);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->exitKey, exitKey);
  EXPECT_EQ(keys->entryKey.clientWriteEncryptionKey, *hello.aesForVelunHeader);
  EXPECT_EQ(relay->observations().entryRecords.lastWssTarget,
            wssUrl(relay->wssPort(), client).substr(std::string("wss://127.0.0.1:").size() + std::to_string(relay->wssPort()).size()));

  // WSS_UDP: the WebSocket goes, the data comes over UDP from a new address.
  ws->close();
  runUntil(io, [&] { return false; }, 100ms);
  UdpClientSocket socket(io, relay->udpPort());
  socket.send(dataPacket(*hello.aesForVelunHeader, exitKey.clientWriteEncryptionKey, hello.clientId));
  EXPECT_TRUE(runUntil(io, [&] { return relay->observations().exit.dataPacketsOpened == 1; }, 5s));
}

TEST_F(RelayServiceTest, ForeignWssCertificateIsRefusedByTheClient) {
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  config.pki.useForeignWssCertificate(TestPki::directory());
  const auto relay = start(config);
  TestClient client;
  tunnel::WebSocketClientOptions options;
  options.tls = clientTls();
  auto ws = tunnel::WebSocketClient::create(io.get_executor(), wssUrl(relay->wssPort(), client), options);
  std::vector<std::error_code> failures;
  ws->onFailure([&](std::error_code ec) { failures.push_back(ec); });
  ASSERT_TRUE(ws->connect());
  EXPECT_TRUE(runUntil(io, [&] { return !failures.empty(); }, 5s));
  EXPECT_EQ(relay->observations().entry.wssConnections, 0u);
}

TEST_F(RelayServiceTest, SetupFailuresAreReported) {
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  config.pki.entryKey = TestPki::path("relay-wss.key");  // an EC key
  EXPECT_THROW(start(config), std::runtime_error);
  config = RelayServiceConfig::forTests(TestPki::directory() / "missing");
  EXPECT_THROW(start(config), std::runtime_error);
  config = RelayServiceConfig::forTests(TestPki::directory());
  config.role = RelayRole::entry;  // without the exit's link address
  EXPECT_THROW(start(config), std::runtime_error);
}

}  // namespace
}  // namespace velun::reference

// The relay on real loopback sockets: a hand-made UDP client, the project's WebSocket
// client, both roles in one process or joined by the UDP link.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "core/crypto/base64.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/trust/certificate_utils.hpp"
#include "platform/fake/memory_packet_flow.hpp"
#include "reference/relay/relay_service.hpp"
#include "support/netns.hpp"
#include "support/run_until.hpp"
#include "test_client.hpp"
#include "test_pki.hpp"
#include "tunnel/provider/data_path.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace velun::reference {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::TestClient;
using velun::testing::runUntil;
using velun::testing::TestPki;

// Starts real RelayService instances on loopback inside one io_context and drives them the way a
// client would. A UdpClientSocket keeps every datagram it receives. udpHandshake sends message 1,
// reads message 2, sends message 3 and rebuilds the two exit-hello fragments. dataPathAfter turns
// the resulting keys into a DataPath that seals and opens traffic. SetupTestSuite exports the CA
// path before any relay or TLS context exists, and each test checks the relays' observation
// counters after running the loop. TearDown stops every relay that start kept and runs the loop
// briefly so pending handlers can finish.
Bytes dataPacket(std::optional<ByteView> headerKey, ByteView bodyKey, std::int32_t clientId) {
  VelunPacketData packet = VelunPacketData::outbound(PacketType::data);
  packet.setClientId(clientId);
  packet.setHeaderFlag();
  // The payload is a single item of 60 bytes of 0x45, and the result is unwrapped with value()
  // without a check.
  return DataSymmetricKeyUtil::encryptPacket(headerKey, bodyKey, packet, {Bytes(60, 0x45)}).value();
}

// A UDP socket of the client that keeps every datagram it receives.
class UdpClientSocket {
 public:
  // Binds to port 0 on loopback so each socket gets a fresh client address. It arms the first
  // receive at once, so datagrams the relay sends before the test looks are still collected.
  UdpClientSocket(boost::asio::io_context& io, std::uint16_t relayPort)
      : socket_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        relay_(boost::asio::ip::make_address("127.0.0.1"), relayPort) {
    receive();
  }

  // This is a synchronous send_to, so it does not wait for the io_context to run. Received
  // datagrams, however, only appear while io runs.
  void send(ByteView datagram) { socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), relay_); }

  // Holds every datagram in arrival order, and nothing is ever removed, so tests can index into it
  // by position. It grows only while io runs the receive handler.
  std::vector<Bytes> received;

 private:
  void receive() {
    // Each completion re-arms the receive. Any error, including cancellation, ends the chain
    // without touching the buffers, and nothing more is recorded after that.
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      // Copies only the n bytes received, because buffer_ is reused by the next receive.
      received.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      receive();
    });
  }

  udp::socket socket_;
  udp::endpoint relay_;
  udp::endpoint from_;
  // 65536 bytes hold the largest UDP payload, so no datagram is truncated.
  std::array<std::uint8_t, 65536> buffer_{};
};

class RelayServiceTest : public ::testing::Test {
 protected:
  // Runs once before any test. It points CertificateUtils at the test intermediate certificate,
  // which clientTls and exitCertificateAndSignatureValid depend on.
  static void SetUpTestSuite() {
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  // Stops the relays while io still exists, then runs io for 50 ms so their stop handlers
  // complete.
  void TearDown() override {
    for (auto& relay : relays) relay->stop();
    io.run_for(50ms);
  }

  // Keeps every started relay so TearDown stops it even when a test ends early on a failed ASSERT.
  // If RelayService::start throws, nothing is pushed.
  std::shared_ptr<RelayService> start(RelayServiceConfig config) {
    relays.push_back(RelayService::start(io.get_executor(), std::move(config)));
    return relays.back();
  }

  // A field stays empty when the handshake stops before reaching it, so callers check exitHello
  // before using any of the keys.
  struct UdpOutcome {
    std::optional<VelunSessionKey> entryKey;
    std::optional<ServerHelloData> exitHello;
    std::optional<VelunSessionKey> exitKey;
  };

  // The whole UDP handshake over loopback, each wait bounded.
  UdpOutcome udpHandshake(TestClient& client, UdpClientSocket& socket) {
    UdpOutcome outcome;
    // Message 1 is sealed for the entry relay's public key read from the test PKI.
    socket.send(client.message1(connectorKey));
    // runUntil drives io until the predicate holds or 5 s pass. With no reply, the outcome is
    // returned with every field empty.
    if (!runUntil(io, [&] { return !socket.received.empty(); }, 5s)) return outcome;
    // The first datagram is message 2. Later copies of it share its length, and collectFragments
    // uses that length to skip them.
    const Bytes message2 = socket.received.front();
    const Result<ServerHelloData> hello = client.openEntryServerHello(message2);
    // Message 2 must open under the client's own aes key and carry a valid signature by
    // connectorKey. Otherwise the handshake is abandoned with only empty fields.
    if (!hello || !TestClient::entrySignatureValid(*hello, connectorKey)) return outcome;
    outcome.entryKey = client.entryKeyFrom(*hello);
    // Message 3 carries the exit hello under the entry key's client write key, which entryKeyFrom
    // set to the relay's header key.
    socket.send(client.message3(outcome.entryKey->clientWriteEncryptionKey, client.exitHello()));
    std::vector<Bytes> fragments;
    // Each poll re-collects from every datagram after the first, so resends are filtered. The wait
    // ends after two distinct fragments or 5 s, and a timeout is not treated as fatal here.
    runUntil(io, [&] {
      fragments = TestClient::collectFragments(message2.size(), {socket.received.begin() + 1, socket.received.end()});
      return fragments.size() == 2;
    }, 5s);
    // If the join fails to open or decode, exitHello and exitKey stay empty, and callers detect
    // that through ASSERT_TRUE(outcome.exitHello).
    if (Result<ServerHelloData> exitHello = TestClient::joinFragments(outcome.entryKey->clientWriteEncryptionKey, fragments)) {
      outcome.exitHello = *exitHello;
      outcome.exitKey = client.exitKeyFrom(*exitHello);
    }
    return outcome;
  }

  // The client's data path with the keys of a finished UDP handshake.
// g++ 12 warns falsely that the moved configuration's optional keys may be uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  static tunnel::DataPath dataPathAfter(const UdpOutcome& outcome) {
    // The entry key goes in as key 1 and the exit key as key 2. The dereferences assume a
    // completed handshake, so every caller asserts exitHello first.
    tunnel::DataPathConfig config;
    config.velunSessionKey1 = *outcome.entryKey;
    config.velunSessionKey2 = *outcome.exitKey;
    config.clientId = outcome.exitHello->clientId;
    return tunnel::DataPath::create(std::move(config)).value();
  }
#pragma GCC diagnostic pop

  // One IP packet sealed into a datagram for the entry relay.
  static Bytes udpDatagram(tunnel::DataPath& path, const Bytes& ip) {
    // The IP packet is copied to PAYLOAD_OFFSET to leave room for what sealing puts in front.
    // sealForUdp returns the sealed length, and the buffer is cut to it.
    Bytes buffer(2048);
    std::copy(ip.begin(), ip.end(), buffer.begin() + tunnel::DataPath::PAYLOAD_OFFSET);
    buffer.resize(path.sealForUdp(buffer, ip.size()).value());
    return buffer;
  }

  std::shared_ptr<boost::asio::ssl::context> clientTls() {
    // The context's verification comes from configureTlsContext, using the CA set in
    // SetUpTestSuite. ForeignWssCertificateIsRefusedByTheClient relies on this context rejecting a
    // relay certificate.
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    EXPECT_TRUE(CertificateUtils::configureTlsContext(tls->native_handle()));
    return tls;
  }

  std::string wssUrl(std::uint16_t port, const TestClient& client) {
    // The token is sent uncompressed and base64-encoded as a query parameter. Everything after
    // host and port is what the relay records as lastWssTarget.
    return "wss://127.0.0.1:" + std::to_string(port) + "/velunvpn?sessionToken=U&clientTokenCompressed=false&clientToken=" +
           base64::encode(asBytes(client.token.encode()));
  }

  boost::asio::io_context io;
  std::vector<std::shared_ptr<RelayService>> relays;
  // The entry relay's public key: message 1 is sealed for it, and entry server hello signatures
  // are checked against it.
  PublicKey connectorKey{TestPki::readBytes("entry-relay.pub.der")};
};

TEST_F(RelayServiceTest, UdpHandshakeOnLoopbackAndTheRelaysKeyBlocks) {
  // Without a role set, one relay serves both entry and exit, as its entry and exit counters below
  // show.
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
  // The relay resends message 2 and the first fragment once each. That is why udpHandshake filters
  // copies rather than taking datagrams by position.
  EXPECT_EQ(seen.entry.entryServerHelloResends, 1u);
  EXPECT_EQ(seen.entry.fragmentResends, 1u);
  EXPECT_EQ(socket.received.size(), 5u);  // message 2 twice, the first fragment twice, the second

  // Data after the handshake reaches the exit role, which opens it.
  socket.send(dataPacket(outcome.entryKey->clientWriteEncryptionKey, outcome.exitKey->clientWriteEncryptionKey,
                         outcome.exitHello->clientId));
  // Only the exit role opens data packets, so a count of 1 shows the packet crossed the entry role
  // and opened under the exit key.
  EXPECT_TRUE(runUntil(io, [&] { return relay->observations().exit.dataPacketsOpened == 1; }, 5s));
}

TEST_F(RelayServiceTest, EntryAndExitJoinedByTheUdpLink) {
  RelayServiceConfig exitConfig = RelayServiceConfig::forTests(TestPki::directory());
  exitConfig.role = RelayRole::exit;
  const auto exitRelay = start(exitConfig);
  // An exit-only relay listens on its link port and opens no client UDP port, so udpPort() is 0.
  ASSERT_NE(exitRelay->linkPort(), 0);
  EXPECT_EQ(exitRelay->udpPort(), 0);

  RelayServiceConfig entryConfig = RelayServiceConfig::forTests(TestPki::directory());
  entryConfig.role = RelayRole::entry;
  // The entry relay forwards to the exit over this link. Without it, start throws, as
  // SetupFailuresAreReported checks.
  entryConfig.exitLink = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), exitRelay->linkPort());
  const auto entryRelay = start(entryConfig);

  TestClient client;
  UdpClientSocket socket(io, entryRelay->udpPort());
  const UdpOutcome outcome = udpHandshake(client, socket);
  ASSERT_TRUE(outcome.exitHello);
  // Each relay records only its own half of the keys, and the entry relay holds no exit session.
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
  // The test sets the opened state itself before starting the handshake receive loop. It then
  // sends the exit hello as text and waits for handshaked; no message 1 or 2 is involved over WSS.
  ws->setState(tunnel::WebSocketClientState::opened);
  ws->startHandshakeReceiveLoop();
  ASSERT_TRUE(ws->sendText(client.exitHello().encode()));
  ASSERT_TRUE(runUntil(io, [&] { return ws->state() == tunnel::WebSocketClientState::handshaked; }, 5s));

  const ServerHelloData hello = ServerHelloData::decode(asBytes(*ws->serverHello())).value();
  // Without message 2, the header key reaches the client as aesForVelunHeader. The relay uses it
  // as the entry client write key, as the checks below confirm.
  ASSERT_TRUE(hello.aesForVelunHeader);
  EXPECT_TRUE(TestClient::exitCertificateAndSignatureValid(hello));
  const VelunSessionKey exitKey = client.exitKeyFrom(hello).value();
  const auto keys = relay->observations().keyBlocksOf(hello.clientId);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->exitKey, exitKey);
  EXPECT_EQ(keys->entryKey.clientWriteEncryptionKey, *hello.aesForVelunHeader);
  // The expected target is the URL without scheme, host and port, that is, the path and query
  // starting at /velunvpn.
  EXPECT_EQ(relay->observations().entryRecords.lastWssTarget,
            wssUrl(relay->wssPort(), client).substr(std::string("wss://127.0.0.1:").size() + std::to_string(relay->wssPort()).size()));

  // WSS_UDP: the WebSocket goes, the data comes over UDP from a new address.
  ws->close();
  // The predicate never holds, so this just runs io for 100 ms to let the close complete before
  // UDP data starts.
  runUntil(io, [&] { return false; }, 100ms);
  UdpClientSocket socket(io, relay->udpPort());
  // The header key is the one from the server hello and the body key is the exit client write key,
  // the same pair the UDP test uses.
  socket.send(dataPacket(*hello.aesForVelunHeader, exitKey.clientWriteEncryptionKey, hello.clientId));
  EXPECT_TRUE(runUntil(io, [&] { return relay->observations().exit.dataPacketsOpened == 1; }, 5s));
}

// Builds an IPv4-shaped packet: first byte 0x45 (version 4, five-word header), with source and
// destination stored big-endian at offsets 12 and 16. Every other byte is 0x5A, so the length and
// checksum fields are not filled in.
Bytes ipv4(std::uint32_t source, std::uint32_t destination, std::size_t length) {
  Bytes packet(length, 0x5A);
  packet[0] = 0x45;
  byte_order::storeBigEndian32(MutableByteView(packet).subspan<12, 4>(), source);
  byte_order::storeBigEndian32(MutableByteView(packet).subspan<16, 4>(), destination);
  return packet;
}

TEST_F(RelayServiceTest, DataBothWaysBetweenSeparateRolesAndTheExitsFlow) {
  RelayServiceConfig exitConfig = RelayServiceConfig::forTests(TestPki::directory());
  exitConfig.role = RelayRole::exit;
  // With scrambleEvery set to 2, the exit must scramble at least one of the two replies, which
  // scrambledReplies checks below.
  exitConfig.exit.scrambleEvery = 2;
  // The in-memory flow takes the exit's tunnel side: written() records what the exit delivers and
  // inject() feeds it reply packets.
  const auto flow = std::make_shared<platform::MemoryPacketFlow>(io.get_executor(), "velunx0", 7);
  exitConfig.exitFlow = flow;
  const auto exitRelay = start(exitConfig);
  EXPECT_EQ(exitRelay->exitTunnelName(), "velunx0");
  RelayServiceConfig entryConfig = RelayServiceConfig::forTests(TestPki::directory());
  entryConfig.role = RelayRole::entry;
  entryConfig.exitLink = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), exitRelay->linkPort());
  const auto entryRelay = start(entryConfig);
  // Only the exit role owns a tunnel, so the entry relay reports an empty name.
  EXPECT_EQ(entryRelay->exitTunnelName(), "");

  TestClient client;
  UdpClientSocket socket(io, entryRelay->udpPort());
  const UdpOutcome outcome = udpHandshake(client, socket);
  ASSERT_TRUE(outcome.exitHello);
  tunnel::DataPath path = dataPathAfter(outcome);

  // The exit must write exactly these 1300 bytes to the flow, with nothing added or removed.
  const Bytes packet = ipv4(0x64400002, 0x0AC90302, 1300);
  socket.send(udpDatagram(path, packet));
  ASSERT_TRUE(runUntil(io, [&] { return !flow->written().empty(); }, 5s));
  EXPECT_EQ(flow->written(), std::vector<Bytes>{packet});

  // Replies, one of them scrambled; time stamps may come in between.
  const std::size_t handshakeDatagrams = socket.received.size();
  const std::vector<Bytes> replies = {ipv4(0x0AC90302, 0x64400002, 1500), ipv4(0x0AC90302, 0x64400002, 40)};
  for (const Bytes& reply : replies) flow->inject(reply);
  std::vector<Bytes> arrived;
  // opened persists across polls so each datagram is opened once. A datagram can yield no IP
  // packet, so the count is of packets, not datagrams.
  std::size_t opened = handshakeDatagrams;
  EXPECT_TRUE(runUntil(io, [&] {
    for (; opened < socket.received.size(); ++opened) {
      for (const ByteView ip : path.openUdp(socket.received[opened]).packets) arrived.emplace_back(ip.begin(), ip.end());
    }
    return arrived.size() >= replies.size();
  }, 5s));
  // Both packets must arrive intact and in order, 1500 bytes then 40, including the scrambled one.
  EXPECT_EQ(arrived, replies);
  EXPECT_GE(exitRelay->observations().exit.scrambledReplies, 1u);

  // The stop signal ends the client on both relays.
  socket.send(path.stopSignal().value());
  EXPECT_TRUE(runUntil(io, [&] {
    return entryRelay->observations().entrySessions == 0 && exitRelay->observations().exitSessions == 0;
  }, 5s));
  EXPECT_EQ(entryRelay->observations().entry.stopSignals, 1u);
}

TEST_F(RelayServiceTest, WssDataOverItsOwnWebSocket) {
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  config.exit.scrambleEvery = 1;
  const auto flow = std::make_shared<platform::MemoryPacketFlow>(io.get_executor(), "velunx1", 8);
  config.exitFlow = flow;
  const auto relay = start(config);
  TestClient client;
  tunnel::WebSocketClientOptions options;
  options.tls = clientTls();
  // The handshake's WebSocket stays open; the data goes over a second one.
  auto handshake = tunnel::WebSocketClient::create(io.get_executor(), wssUrl(relay->wssPort(), client), options);
  ASSERT_TRUE(handshake->connect());
  handshake->setState(tunnel::WebSocketClientState::opened);
  handshake->startHandshakeReceiveLoop();
  ASSERT_TRUE(handshake->sendText(client.exitHello().encode()));
  ASSERT_TRUE(runUntil(io, [&] { return handshake->state() == tunnel::WebSocketClientState::handshaked; }, 5s));
  const ServerHelloData hello = ServerHelloData::decode(asBytes(*handshake->serverHello())).value();
  const Bytes a = hello.aesForVelunHeader.value();
  tunnel::DataPathConfig pathConfig;
  // WSS has no entry ECDH key, so key 1 is built from the header key alone, placed in both write
  // positions, with every other part empty.
  pathConfig.velunSessionKey1 = VelunSessionKey(std::nullopt, std::nullopt, a, a, std::nullopt, std::nullopt);
  pathConfig.velunSessionKey2 = client.exitKeyFrom(hello).value();
  pathConfig.clientId = hello.clientId;
  tunnel::DataPath path = tunnel::DataPath::create(std::move(pathConfig)).value();

  // The data connection carries only the session token, and the relay counts it in
  // wssDataConnections.
  auto data = tunnel::WebSocketClient::create(
      io.get_executor(), "wss://127.0.0.1:" + std::to_string(relay->wssPort()) + "/velunvpn?sessionToken=U", options);
  ASSERT_TRUE(data->connect());
  data->setState(tunnel::WebSocketClientState::opened);
  std::vector<Bytes> arrived;
  // Each frame is copied into a buffer the path may open in place, and every IP packet it yields
  // is kept.
  data->startDataReceiveLoop([&](ByteView message) {
    Bytes copy(message.begin(), message.end());
    for (const ByteView ip : path.openWebSocket(copy).packets) arrived.emplace_back(ip.begin(), ip.end());
  });
  // Waits until the relay has counted the data connection before anything is sent on it.
  ASSERT_TRUE(runUntil(io, [&] { return relay->observations().entry.wssDataConnections == 1; }, 5s));

  const Bytes packet = ipv4(0x64400002, 0x0AC90302, 700);
  Bytes buffer(2048);
  std::copy(packet.begin(), packet.end(), buffer.begin() + tunnel::DataPath::PAYLOAD_OFFSET);
  // Same layout as udpDatagram, but sealed for the WebSocket framing.
  buffer.resize(path.sealForWebSocket(buffer, packet.size()).value());
  ASSERT_TRUE(data->sendBinary(buffer));
  ASSERT_TRUE(runUntil(io, [&] { return !flow->written().empty(); }, 5s));
  EXPECT_EQ(flow->written(), std::vector<Bytes>{packet});

  const Bytes reply = ipv4(0x0AC90302, 0x64400002, 900);
  flow->inject(reply);
  ASSERT_TRUE(runUntil(io, [&] { return !arrived.empty(); }, 5s));
  EXPECT_EQ(arrived, std::vector<Bytes>{reply});
  data->close();
  handshake->close();
}

// One's-complement sum of big-endian 16-bit words, with an odd last byte padded by a zero low
// byte. Carries are folded back in until the sum fits 16 bits, then the result is inverted.
// Example: FF FF 00 01 sums to 0x10000, folds to 0x0001, and gives 0xFFFE.
std::uint16_t internetChecksum(ByteView bytes) {
  std::uint32_t sum = 0;
  // bytes[i] is promoted to int before << 8, so no bits are lost before the cast.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request the kernel will answer, checksums and all.
Bytes icmpEcho(std::uint32_t source, std::uint32_t destination, std::uint16_t sequence) {
  // 84 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and 56 data bytes.
  Bytes packet = ipv4(source, destination, 20 + 8 + 56);
  // Clears the filler in bytes 1 to 11, including the checksum field, which must be zero when the
  // header checksum is computed.
  std::fill(packet.begin() + 1, packet.begin() + 12, std::uint8_t{0});
  byte_order::storeBigEndian16(MutableByteView(packet).subspan<2, 2>(), static_cast<std::uint16_t>(packet.size()));
  packet[6] = 0x40;  // don't fragment
  packet[8] = 64;    // TTL
  packet[9] = 1;     // ICMP
  // The header checksum covers only the first 20 bytes and is computed while its own field is
  // still zero.
  byte_order::storeBigEndian16(MutableByteView(packet).subspan<10, 2>(), internetChecksum(ByteView(packet).first(20)));
  const MutableByteView icmp = MutableByteView(packet).subspan(20);
  // Zeroes type, code and the ICMP checksum before they are set.
  std::fill(icmp.begin(), icmp.begin() + 4, std::uint8_t{0});
  icmp[0] = 8;  // echo request
  // A fixed identifier, which the reply must echo along with the sequence number.
  byte_order::storeBigEndian16(icmp.subspan<4, 2>(), 0x1234);
  byte_order::storeBigEndian16(icmp.subspan<6, 2>(), sequence);
  // Data byte i holds i (values 8 to 83), a known pattern the reply has to return unchanged.
  for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = static_cast<std::uint8_t>(i);
  // The ICMP checksum covers header and data and is computed last, with its field still zero.
  byte_order::storeBigEndian16(icmp.subspan<2, 2>(), internetChecksum(icmp));
  return packet;
}

// The exit's real TUN device in a namespace of the test's own: the kernel answers an
// echo request that came through the relays, and its reply goes back to the client.
TEST_F(RelayServiceTest, KernelAnswersThroughTheExitsTunDevice) {
  // Skips, printing the reason, where network namespaces cannot be used.
  if (const auto why = velun::testing::namespaceTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const velun::testing::Netns netns("relay");
  // While inside lives, this thread works in the namespace, so the relay's sockets and TUN device
  // are created there.
  const velun::testing::EnterNetns inside(netns);
  ASSERT_TRUE(inside.ok());
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  config.wssEnabled = false;
  // %d lets the kernel choose the number, and the actual name is read back through exitTunnelName.
  config.exitTunName = "velunx%d";
  const auto relay = start(config);
  const std::string tun = relay->exitTunnelName();
  // rfind at position 0 only checks that the name starts with the prefix.
  ASSERT_EQ(tun.rfind("velunx", 0), 0u) << tun;
  // What the demo's script does around the exit's device, with a local destination.
  ASSERT_EQ(netns.run("ip link set " + tun + " up && ip route add 100.64.0.0/10 dev " + tun +
                      " && ip addr add 10.201.3.2/32 dev lo"),
            0);

  TestClient client;
  UdpClientSocket socket(io, relay->udpPort());
  const UdpOutcome outcome = udpHandshake(client, socket);
  ASSERT_TRUE(outcome.exitHello);
  tunnel::DataPath path = dataPathAfter(outcome);

  const Bytes request = icmpEcho(0x64400002, 0x0AC90302, 1);
  const std::size_t handshakeDatagrams = socket.received.size();
  socket.send(udpDatagram(path, request));

  std::optional<Bytes> reply;
  std::size_t opened = handshakeDatagrams;
  EXPECT_TRUE(runUntil(io, [&] {
    for (; opened < socket.received.size(); ++opened) {
      for (const ByteView ip : path.openUdp(socket.received[opened]).packets) {
        // A reply is recognised by the request's length, protocol 1 (ICMP) at byte 9, and ICMP
        // type 0 (echo reply) at byte 20.
        if (ip.size() == request.size() && ip[9] == 1 && ip[20] == 0) reply = Bytes(ip.begin(), ip.end());
      }
    }
    return reply.has_value();
  }, 5s));
  ASSERT_TRUE(reply);
  // The kernel swaps the addresses. TTL and the checksums may differ, so only bytes from 24 on are
  // compared.
  EXPECT_TRUE(std::equal(reply->begin() + 12, reply->begin() + 16, request.begin() + 16));  // from the destination
  EXPECT_TRUE(std::equal(reply->begin() + 16, reply->begin() + 20, request.begin() + 12));  // to the client
  EXPECT_TRUE(std::equal(reply->begin() + 24, reply->end(), request.begin() + 24));        // id, sequence, data
  const RelayObservations seen = relay->observations();
  // Exactly the one request went into the tunnel, but more than one packet may come out of it.
  EXPECT_EQ(seen.exit.packetsToTunnel, 1u);
  EXPECT_GE(seen.exit.packetsFromTunnel, 1u);
  // Stopped here, while still inside the namespace, before the destructors of inside and netns
  // run.
  relay->stop();
  io.run_for(50ms);
}

TEST_F(RelayServiceTest, ForeignWssCertificateIsRefusedByTheClient) {
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  // The relay serves a WSS certificate that the client's TLS setup does not accept.
  config.pki.useForeignWssCertificate(TestPki::directory());
  const auto relay = start(config);
  TestClient client;
  tunnel::WebSocketClientOptions options;
  options.tls = clientTls();
  auto ws = tunnel::WebSocketClient::create(io.get_executor(), wssUrl(relay->wssPort(), client), options);
  std::vector<std::error_code> failures;
  // connect() still returns true, and the refusal arrives later through onFailure while io runs.
  ws->onFailure([&](std::error_code ec) { failures.push_back(ec); });
  ASSERT_TRUE(ws->connect());
  EXPECT_TRUE(runUntil(io, [&] { return !failures.empty(); }, 5s));
  // The failed TLS handshake leaves the relay's WSS connection count at zero.
  EXPECT_EQ(relay->observations().entry.wssConnections, 0u);
}

TEST_F(RelayServiceTest, SetupFailuresAreReported) {
  RelayServiceConfig config = RelayServiceConfig::forTests(TestPki::directory());
  // An EC key where the entry key is expected makes start throw.
  config.pki.entryKey = TestPki::path("relay-wss.key");  // an EC key
  EXPECT_THROW(start(config), std::runtime_error);
  // A PKI directory that does not exist also makes start throw.
  config = RelayServiceConfig::forTests(TestPki::directory() / "missing");
  EXPECT_THROW(start(config), std::runtime_error);
  config = RelayServiceConfig::forTests(TestPki::directory());
  config.role = RelayRole::entry;  // without the exit's link address
  EXPECT_THROW(start(config), std::runtime_error);
}

}  // namespace
}  // namespace velun::reference

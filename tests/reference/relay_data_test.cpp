// The relays' data phase against the client's own data path, in one process: the
// entry and exit cores joined by the link, the exit's tunnel in memory, the client's
// DataPath built from the keys of a real handshake. Time is injected, nothing sleeps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/crypto/base64.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/exit_relay.hpp"
#include "reference/relay/core/relay_link.hpp"
#include "test_client.hpp"
#include "test_pki.hpp"
#include "tunnel/provider/data_path.hpp"

namespace velun::reference {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using tunnel::DataPath;
using tunnel::DataPathConfig;
using velun::testing::TestPki;

constexpr std::uint32_t CLIENT_ADDRESS = 0x64400002;       // 100.64.0.2, every client's inner address
constexpr std::uint32_t DESTINATION_ADDRESS = 0x0AC90302;  // 10.201.3.2

// Builds a minimal IPv4 packet: 0x45 for version 4 and a 20-byte header, the total length at bytes
// 2–3, protocol 17 (UDP) at byte 9, and the addresses at 12 and 16. Every other byte, checksum
// included, is the fill value. length must be at least 20 so the address fields fit.
Bytes ipv4(std::uint32_t source, std::uint32_t destination, std::size_t length, std::uint8_t fill = 0x5A) {
  Bytes packet(length, fill);
  packet[0] = 0x45;
  byte_order::storeBigEndian16(MutableByteView(packet).subspan<2, 2>(), static_cast<std::uint16_t>(length));
  packet[9] = 17;
  byte_order::storeBigEndian32(MutableByteView(packet).subspan<12, 4>(), source);
  byte_order::storeBigEndian32(MutableByteView(packet).subspan<16, 4>(), destination);
  return packet;
}

// Copies a view into owned bytes so that packets can be stored and compared after their buffers go
// away.
Bytes toBytes(ByteView view) { return {view.begin(), view.end()}; }

// Stands in for the exit's TUN device. It keeps every written packet in order and reports each
// write as successful.
class MemoryTunnel final : public ExitTunnel {
 public:
  bool writePacket(ByteView packet) override {
    written.push_back(toBytes(packet));
    return true;
  }
  std::vector<Bytes> written;
};

// One client: the handshake's material and the data path the provider would build.
struct Client {
  TestClient hand;
  UdpPeer peer;
  // Set only for WebSocket clients that carry data on a second connection. send and receive choose
  // between UDP and WebSocket by it.
  std::optional<WssConnectionId> dataConnection;
  std::int32_t clientId = 0;
  std::optional<DataPath> path;
};

class RelayData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(TestPki::directory().empty());
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  void start() {
    // The lambda reads the fixture field at call time, so tests can change exitWallClock after
    // start().
    exitConfig.wallClock = [this] { return exitWallClock; };
    entry.emplace(RsaPrivateKey::fromPem(TestPki::readText("entry-relay.key")).value(), entryConfig);
    // No foreign certificate is given, because these tests use no certificate faults.
    ExitIdentity identity{RsaPrivateKey::fromPem(TestPki::readText("exit-relay.key")).value(),
                          TestPki::certificate("exit-relay"), std::nullopt};
    exit.emplace(std::move(identity), exitConfig);
    // The exit core keeps a pointer to the fixture's tunnel, which lives as long as the test.
    exit->setTunnel(&tunnel);
  }

  // Link frames go to the other role until only client-bound actions are left.
  std::vector<EntryAction> pump(EntryActions actions) {
    std::vector<EntryAction> toClient;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (auto* frame = std::get_if<SendLinkFrame>(&actions[i])) {
        // As in the core tests, replies from the exit role are appended to the list being walked,
        // so the loop indexes instead of iterating.
        for (ExitOutput& reply : exit->onLinkFrame(now, 0, frame->frame)) {
          EntryActions more = entry->onLinkFrame(now, reply.frame);
          actions.insert(actions.end(), more.begin(), more.end());
        }
      } else {
        toClient.push_back(actions[i]);
      }
    }
    return toClient;
  }

  // Feeds frames produced by the exit role to the entry core, then pumps whatever that triggers.
  std::vector<EntryAction> fromExit(std::vector<ExitOutput> outputs) {
    EntryActions actions;
    for (const ExitOutput& output : outputs) {
      EntryActions more = entry->onLinkFrame(now, output.frame);
      actions.insert(actions.end(), more.begin(), more.end());
    }
    return pump(std::move(actions));
  }

  // A packet from the destination network, as the exit's TUN device gives it.
  std::vector<EntryAction> fromTunnel(const Bytes& packet) {
    std::vector<ExitOutput> outputs;
    // onTunnelPacket yields at most one link output. A packet no client owns yields none.
    if (std::optional<ExitOutput> output = exit->onTunnelPacket(now, packet)) outputs.push_back(std::move(*output));
    return fromExit(std::move(outputs));
  }

  static std::vector<Bytes> datagramsTo(const std::vector<EntryAction>& actions, const UdpPeer& to) {
    std::vector<Bytes> out;
    for (const auto& action : actions) {
      if (const auto* d = std::get_if<SendDatagram>(&action); d && d->to == to) out.push_back(d->bytes);
    }
    return out;
  }

  static std::vector<Bytes> binariesTo(const std::vector<EntryAction>& actions, WssConnectionId to) {
    std::vector<Bytes> out;
    for (const auto& action : actions) {
      if (const auto* b = std::get_if<SendWssBinary>(&action); b && b->connection == to) out.push_back(b->bytes);
    }
    return out;
  }

  // The client's data path gets both key blocks and its client id. The masking uses the connector
  // key, and both clocks read fixture fields, so moving now or clientWallClock affects it
  // directly.
  DataPath makePath(const VelunSessionKey& entryKey, const VelunSessionKey& exitKey, std::int32_t clientId,
                    bool obfuscate) {
    DataPathConfig config;
    config.velunSessionKey1 = entryKey;
    config.velunSessionKey2 = exitKey;
    config.clientId = clientId;
    config.obfuscateVelunPacketHeader = obfuscate;
    config.obfuscator = Obfuscator::create(connectorKey.publicKeyData());
    config.clock = [this] { return now; };
    config.wallClock = [this] { return clientWallClock; };
    return DataPath::create(std::move(config)).value();
  }

  // The UDP handshake with the client's header choice, then its data path.
  std::unique_ptr<Client> udpClient(std::uint16_t port, bool obfuscate) {
    auto client = std::make_unique<Client>();
    client->peer = UdpPeer{"127.0.0.1", port};
    ClientHelloData hello = client->hand.entryHello();
    // encryptHeader tells the relay in the hello whether this client's data headers will be sealed
    // or masked, so it must match the data path's setting.
    hello.encryptHeader = !obfuscate;
    // at(0) throws when the relay sent no message 2, which fails the test at this point.
    const Bytes message2 = datagramsTo(pump(entry->onDatagram(now, client->peer, client->hand.message1For(connectorKey, hello))), client->peer).at(0);
    const VelunSessionKey entryKey = client->hand.entryKeyFrom(client->hand.openEntryServerHello(message2).value()).value();
    const Bytes headerKey = entryKey.clientWriteEncryptionKey;
    const std::vector<Bytes> after = datagramsTo(
        pump(entry->onDatagram(now, client->peer, client->hand.message3(headerKey, client->hand.exitHello()))), client->peer);
    const ServerHelloData exitHello =
        TestClient::joinFragments(headerKey, TestClient::collectFragments(message2.size(), after)).value();
    client->clientId = exitHello.clientId;
    client->path.emplace(makePath(entryKey, client->hand.exitKeyFrom(exitHello).value(), exitHello.clientId, obfuscate));
    return client;
  }

  // The WebSocket handshake on one connection; the data on a second one (WSS) or over UDP (WSS_UDP).
  std::unique_ptr<Client> wssClient(WssConnectionId handshakeConnection, std::optional<WssConnectionId> dataConnection,
                                    const std::string& sessionToken = "U-1") {
    // The client token is base64-encoded into the handshake URL together with the session token.
    auto client = std::make_unique<Client>();
    const std::string target = "/velunvpn?sessionToken=" + sessionToken +
                               "&clientTokenCompressed=false&clientToken=" + base64::encode(asBytes(client->hand.token.encode()));
    EXPECT_TRUE(entry->onWssOpen(now, handshakeConnection, target).empty());
    std::optional<std::string> text;
    for (const auto& action : pump(entry->onWssText(now, handshakeConnection, client->hand.exitHello().encode()))) {
      if (const auto* t = std::get_if<SendWssText>(&action)) text = t->text;
    }
    const ServerHelloData hello = ServerHelloData::decode(asBytes(text.value())).value();
    const Bytes a = hello.aesForVelunHeader.value();
    client->clientId = hello.clientId;
    // As on the entry side, the header key from the hello serves both directions. The remaining
    // parts stay empty.
    client->path.emplace(makePath(VelunSessionKey(std::nullopt, std::nullopt, a, a, std::nullopt, std::nullopt),
                                  client->hand.exitKeyFrom(hello).value(), hello.clientId, false));
    if (dataConnection) {
      // The data connection carries only the session token. The entry core pairs it with the
      // handshake by that token.
      EXPECT_TRUE(entry->onWssOpen(now, *dataConnection, "/velunvpn?sessionToken=" + sessionToken).empty());
      client->dataConnection = dataConnection;
    } else {
      // Without a data connection the client is a WebSocket-then-UDP client. The handshake
      // connection is closed, and data then goes over UDP.
      EXPECT_TRUE(entry->onWssClosed(now, handshakeConnection).empty());
    }
    return client;
  }

  // The IP packet is copied to PAYLOAD_OFFSET in a 2048-byte buffer so that the data path can
  // write its header in front of it in place. The returned length trims the buffer. value() throws
  // if sealing fails.
  static Bytes sealed(Client& client, const Bytes& ip, bool overWebSocket = false) {
    Bytes buffer(2048);
    std::copy(ip.begin(), ip.end(), buffer.begin() + DataPath::PAYLOAD_OFFSET);
    const auto length = overWebSocket ? client.path->sealForWebSocket(buffer, ip.size())
                                      : client.path->sealForUdp(buffer, ip.size());
    buffer.resize(length.value());
    return buffer;
  }

  // What the client sends: over UDP from its peer, or over its data WebSocket.
  std::vector<EntryAction> send(Client& client, const Bytes& ip) {
    // Messages on the WebSocket are sealed for that transport. Otherwise the datagram is sealed
    // for UDP and sent from the client's peer.
    if (client.dataConnection) return pump(entry->onWssBinary(now, *client.dataConnection, sealed(client, ip, true)));
    return pump(entry->onDatagram(now, client.peer, sealed(client, ip)));
  }

  // Everything that reached the client, opened by its data path: IP packets, and the
  // statistics reports it would send back.
  struct Received {
    std::vector<Bytes> packets;
    std::vector<Bytes> statsDatagrams;
    // Counts every message that reached the client, including ones that carry no IP packet, such
    // as time stamps.
    std::size_t messages = 0;
  };
  // Only messages on the client's own transport and address are opened. Others in the same action
  // list are ignored.
  static Received receive(Client& client, const std::vector<EntryAction>& actions) {
    Received received;
    std::vector<Bytes> messages =
        client.dataConnection ? binariesTo(actions, *client.dataConnection) : datagramsTo(actions, client.peer);
    received.messages = messages.size();
    for (Bytes& message : messages) {
      const DataPath::Received opened =
          client.dataConnection ? client.path->openWebSocket(message) : client.path->openUdp(message);
      for (const ByteView packet : opened.packets) received.packets.push_back(toBytes(packet));
      if (opened.statsDatagram) received.statsDatagrams.push_back(*opened.statsDatagram);
    }
    return received;
  }

  PublicKey connectorKey{TestPki::readBytes("entry-relay.pub.der")};
  EntryConfig entryConfig;
  ExitConfig exitConfig;
  std::optional<EntryRelay> entry;
  std::optional<ExitRelay> exit;
  MemoryTunnel tunnel;
  RelayTime now = RelayTime(std::chrono::hours(1));
  // Both wall clocks start equal, so any ping a test reads comes only from the offset it adds.
  double exitWallClock = 1'700'000'000.0;
  double clientWallClock = 1'700'000'000.0;
};

// Chooses masked or sealed headers and how often the exit role scrambles replies, with 0 meaning
// never.
struct PathCase {
  bool obfuscate;
  std::uint32_t scrambleEvery;
};

// Gives each parameter set a readable name in the test output.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << (c.obfuscate ? "masked" : "sealed") << " headers, scramble every " << c.scrambleEvery;
}

class RelayDataPaths : public RelayData, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RelayDataPaths, PacketsReachTheTunnelIntactAndRepliesOpenAtTheClient) {
  exitConfig.scrambleEvery = GetParam().scrambleEvery;
  start();
  const auto client = udpClient(40000, GetParam().obfuscate);

  // The lengths 21, 60 and 1400 cover a packet just above the bare header up to a large one.
  const std::vector<Bytes> outbound = {ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 21),
                                       ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 60, 0x11),
                                       ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 1400, 0x22)};
  // Outbound packets produce no client-bound actions. Their only effect is the tunnel write.
  for (const Bytes& packet : outbound) EXPECT_TRUE(send(*client, packet).empty());
  // The tunnel must receive the exact bytes in the order sent.
  EXPECT_EQ(tunnel.written, outbound);
  EXPECT_EQ(exit->counters().packetsToTunnel, 3u);

  const std::vector<Bytes> replies = {ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 20, 0x33),
                                      ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 576, 0x44),
                                      ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 1500, 0x55),
                                      ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 1500, 0x66)};
  std::vector<Bytes> arrived;
  std::int64_t bytesOnTheWire = 0;
  std::size_t clearTypeBytes = 0;
  for (const Bytes& reply : replies) {
    const std::vector<EntryAction> actions = fromTunnel(reply);
    const std::vector<Bytes> datagrams = datagramsTo(actions, client->peer);
    ASSERT_EQ(datagrams.size(), 1u);
    // Byte 1 holds the type byte when a header is plain (0x01 for data). Here that value can only
    // appear by chance.
    if (datagrams[0][1] == 0x01) ++clearTypeBytes;
    bytesOnTheWire += static_cast<std::int64_t>(datagrams[0].size());
    const Received received = receive(*client, actions);
    arrived.insert(arrived.end(), received.packets.begin(), received.packets.end());
  }
  EXPECT_EQ(arrived, replies);
  // Nothing of the header goes out in clear, sealed or masked: the type byte of a data
  // packet may match by chance (1 in 256) in one datagram, not in all of them.
  EXPECT_LT(clearTypeBytes, replies.size());
  const std::uint64_t every = GetParam().scrambleEvery;
  // Scrambled replies are counted once per scrambleEvery replies. With the 4 replies: every 2
  // gives 2, every 1 gives 4, and 0 gives none.
  EXPECT_EQ(exit->counters().scrambledReplies, every == 0 ? 0 : replies.size() / every);

  // The client read the header fields in network order: numbers 1 to 4, lengths as sent.
  const PacketStatsData& seen = client->path->stats().packetStats();
  EXPECT_EQ(seen.packets, 4);
  // The client counts the datagram sizes it received, which must add up to what went over the
  // wire.
  EXPECT_EQ(seen.bytes, bytesOnTheWire);
  EXPECT_EQ(seen.duplicatePackets, 0);
}

// All six combinations of header protection and scrambling are run.
INSTANTIATE_TEST_SUITE_P(HeadersAndScrambling, RelayDataPaths,
                         ::testing::Values(PathCase{false, 0}, PathCase{false, 2}, PathCase{false, 1},
                                           PathCase{true, 0}, PathCase{true, 2}, PathCase{true, 1}));

class RelayDataHeaders : public RelayData, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayDataHeaders, TimeStampsSetThePingAboutOnceASecond) {
  start();
  const auto client = udpClient(40001, GetParam());
  // After a handshake, the exit role's next deadline is one time-stamp interval away.
  ASSERT_EQ(exit->nextDeadline(), now + exitConfig.timeStampInterval);
  // A timer call before the interval ends, 999 ms here, sends nothing.
  EXPECT_TRUE(exit->onTimer(now + 999ms).empty());

  now += exitConfig.timeStampInterval;
  // The client's clock is set 0.25 s ahead of the exit's, so the time stamp gives a ping of 250
  // ms.
  clientWallClock = exitWallClock + 0.25;
  const Received received = receive(*client, fromExit(exit->onTimer(now)));
  EXPECT_EQ(received.messages, 1u);
  EXPECT_TRUE(received.packets.empty());
  // The time stamp reaches the client as a message with no IP packet, yet it sets the ping.
  EXPECT_EQ(client->path->ping(), 250);
  EXPECT_EQ(exit->counters().timeStampsSent, 1u);
  EXPECT_EQ(exit->nextDeadline(), now + exitConfig.timeStampInterval);
}

TEST_P(RelayDataHeaders, StatisticsReportsAreReadAndTheStopSignalEndsTheClient) {
  start();
  const auto client = udpClient(40002, GetParam());
  EXPECT_TRUE(send(*client, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 100)).empty());
  // The first reply comes too soon for the client's data path to produce a statistics report.
  EXPECT_TRUE(receive(*client, fromTunnel(ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 100))).statsDatagrams.empty());
  // After 1.5 s the next reply makes the data path hand back one report for the client to send.
  now += 1500ms;
  const Received received = receive(*client, fromTunnel(ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 200)));
  ASSERT_EQ(received.statsDatagrams.size(), 1u);

  EXPECT_TRUE(pump(entry->onDatagram(now, client->peer, received.statsDatagrams[0])).empty());
  EXPECT_EQ(entry->counters().statsReports, 1u);
  // The report counts in statsReports and does not add to dataPacketsToExit.
  EXPECT_EQ(entry->counters().dataPacketsToExit, 1u);  // the report stays at the entry relay
  const auto& report = entry->records().lastStatsReport;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->clientId, client->clientId);
  // The report covers the two replies received, packet ids 1 and 2, both marked as arrived in the
  // window.
  EXPECT_EQ(report->report.interval.packets, 2);
  EXPECT_EQ(report->report.interval.minPacketId, 1);
  EXPECT_EQ(report->report.interval.maxPacketId, 2);
  EXPECT_EQ(report->report.interval.window, (std::vector<bool>{true, true}));
  EXPECT_EQ(report->report.total.packets, 2);

  // A report that does not open is counted, not trusted.
  Bytes damaged = received.statsDatagrams[0];
  damaged.back() ^= 0x01;
  // The damaged-report count is checked only for the sealed-header variant.
  if (!GetParam()) {
    pump(entry->onDatagram(now, client->peer, damaged));
    EXPECT_EQ(entry->counters().malformedStatsReports, 1u);
  }

  // The data path's stop signal is sent like any datagram from the client's peer.
  const std::optional<Bytes> stop = client->path->stopSignal();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(pump(entry->onDatagram(now, client->peer, *stop)).empty());
  EXPECT_EQ(entry->counters().stopSignals, 1u);
  EXPECT_EQ(entry->sessionCount(), 0u);
  EXPECT_EQ(exit->sessionCount(), 0u);  // told by sessionClosed
  // With the client gone, a reply to its inner address has no owner, and nothing is left for the
  // exit role to time.
  EXPECT_FALSE(exit->onTunnelPacket(now, ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 60)));
  EXPECT_FALSE(exit->nextDeadline());
}

// The parameter becomes "Masked" or "Sealed" in the test names.
INSTANTIATE_TEST_SUITE_P(SealedAndMasked, RelayDataHeaders, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Masked" : "Sealed"; });

TEST_F(RelayData, WssClientUsesItsDataWebSocketBothWays) {
  exitConfig.scrambleEvery = 1;  // the WebSocket path has no unscrambling step: the entry undoes it
  start();
  // The handshake runs on connection 5, and data runs on connection 6 under the same session
  // token.
  const auto client = wssClient(5, 6);
  const Bytes packet = ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 300);
  EXPECT_TRUE(send(*client, packet).empty());
  EXPECT_EQ(tunnel.written, std::vector<Bytes>{packet});

  const Bytes reply = ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 1200);
  const std::vector<EntryAction> actions = fromTunnel(reply);
  const std::vector<Bytes> messages = binariesTo(actions, 6);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0][1], 0x01);  // the header is plain inside TLS
  // The flags byte arrives as zero.
  EXPECT_EQ(messages[0][packet_layout::FLAGS_OFFSET], 0x00);
  EXPECT_EQ(receive(*client, actions).packets, std::vector<Bytes>{reply});

  // Time stamps also go over the data WebSocket. A clock 0.5 s ahead gives a ping of 500 ms.
  now += exitConfig.timeStampInterval;
  clientWallClock = exitWallClock + 0.5;
  EXPECT_EQ(receive(*client, fromExit(exit->onTimer(now))).messages, 1u);
  EXPECT_EQ(client->path->ping(), 500);

  // Another device's data connection does not carry this client.
  EXPECT_TRUE(entry->onWssOpen(now, 8, "/velunvpn?sessionToken=OTHER").empty());
  EXPECT_TRUE(pump(entry->onWssBinary(now, 8, sealed(*client, packet, true))).empty());
  // Still only the first packet has reached the tunnel.
  EXPECT_EQ(tunnel.written.size(), 1u);

  // A reconnect replaces the data connection; replies follow it.
  EXPECT_TRUE(entry->onWssClosed(now, 6).empty());
  EXPECT_TRUE(fromTunnel(reply).empty());
  EXPECT_EQ(entry->counters().repliesUndeliverable, 1u);
  // A new data connection with the same session token takes over, and replies follow it.
  EXPECT_TRUE(entry->onWssOpen(now, 9, "/velunvpn?sessionToken=U-1").empty());
  client->dataConnection = 9;
  EXPECT_EQ(receive(*client, fromTunnel(reply)).packets, std::vector<Bytes>{reply});
}

TEST_F(RelayData, WssUdpClientGetsItsRepliesOverUdp) {
  start();
  const auto client = wssClient(7, std::nullopt);
  // The client's UDP port is chosen only after the handshake. The relay learns it from the first
  // datagram.
  client->peer = UdpPeer{"127.0.0.1", 41000};
  // Nowhere to send before the client's first datagram.
  EXPECT_TRUE(fromTunnel(ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 60)).empty());
  const Bytes packet = ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 80);
  // This datagram's header opens under the hello's key, which ties the new peer to the session.
  EXPECT_TRUE(send(*client, packet).empty());
  EXPECT_EQ(tunnel.written, std::vector<Bytes>{packet});
  const Bytes reply = ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 90);
  EXPECT_EQ(receive(*client, fromTunnel(reply)).packets, std::vector<Bytes>{reply});
}

TEST_P(RelayDataHeaders, AClientThatRebuildsItsSocketIsFollowedToItsNewAddress) {
  start();
  const auto client = udpClient(40040, GetParam());
  // Another client with the other header protection: the search passes it by.
  ASSERT_TRUE(udpClient(40041, !GetParam()));
  const UdpPeer oldPeer = client->peer;
  // A new port stands for a client that rebuilt its socket. The relay finds it by its keys, not by
  // the address.
  client->peer = UdpPeer{"127.0.0.1", 40042};
  const Bytes packet = ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 100);
  EXPECT_TRUE(send(*client, packet).empty());
  EXPECT_EQ(tunnel.written, std::vector<Bytes>{packet});
  // Moving a client is counted once per change of address.
  EXPECT_EQ(entry->counters().clientsMoved, 1u);

  const Bytes reply = ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 100);
  const std::vector<EntryAction> actions = fromTunnel(reply);
  // Replies go only to the new address.
  EXPECT_TRUE(datagramsTo(actions, oldPeer).empty());
  EXPECT_EQ(receive(*client, actions).packets, std::vector<Bytes>{reply});
  // Going back is one more move, and nothing else changes.
  EXPECT_TRUE(pump(entry->onDatagram(now, oldPeer, sealed(*client, packet))).empty());
  EXPECT_EQ(entry->counters().clientsMoved, 2u);
  // The second client's session is untouched by the move.
  EXPECT_EQ(entry->sessionCount(), 2u);
  EXPECT_EQ(entry->counters().malformedDatagrams, 0u);
}

TEST_F(RelayData, TheLatestSenderOfAnInnerAddressGetsItsReplies) {
  start();
  // Both clients use the same inner address, so replies follow whichever of them sent last.
  const auto first = udpClient(40010, false);
  const auto second = udpClient(40011, true);
  const Bytes reply = ipv4(DESTINATION_ADDRESS, CLIENT_ADDRESS, 64);

  send(*first, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 64));
  EXPECT_EQ(receive(*first, fromTunnel(reply)).packets.size(), 1u);
  // The second client's send takes the inner address over from the first.
  send(*second, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 64));
  const std::vector<EntryAction> toSecond = fromTunnel(reply);
  EXPECT_TRUE(datagramsTo(toSecond, first->peer).empty());
  EXPECT_EQ(receive(*second, toSecond).packets.size(), 1u);

  // The second stops: the address belongs to nobody until the first sends again.
  pump(entry->onDatagram(now, second->peer, second->path->stopSignal().value()));
  // After the stop, the reply is dropped because no client owns the address.
  EXPECT_TRUE(fromTunnel(reply).empty());
  send(*first, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 64));
  EXPECT_EQ(receive(*first, fromTunnel(reply)).packets.size(), 1u);
}

TEST_F(RelayData, MalformedDataIsDroppedOnBothRoles) {
  start();
  const auto client = udpClient(40020, false);
  const auto masked = udpClient(40021, true);
  // The first handshake recorded is this client's, as the assertion below confirms, so its link
  // session and exit key can be used to forge frames.
  const std::uint32_t linkId = entry->records().handshakes.front().linkSessionId;
  const VelunSessionKey exitKey = exit->records().handshakes.front().exitKey;
  ASSERT_EQ(exit->records().handshakes.front().clientId, client->clientId);

  // Builds a body as the client would, sealed under the exit key with no header key.
  const auto bodyUnderClientKey = [&](PacketType type, std::vector<Bytes> items) {
    VelunPacketData packet = VelunPacketData::outbound(type);
    packet.setClientId(client->clientId);
    return DataSymmetricKeyUtil::encryptPacket(std::nullopt, exitKey.clientWriteEncryptionKey, packet, items).value();
  };
  // Wraps a payload in a data-to-exit link frame on this client's link session.
  const auto toExit = [&](std::int32_t clientId, Bytes payload) {
    return encodeLinkFrame({LinkFrameType::dataToExit, linkId, clientId, std::move(payload)}).value();
  };
  // Each frame must be dropped by the exit role without output, and nothing must reach the tunnel.
  const struct {
    const char* name;
    Bytes frame;
  } exitCases[] = {
      {"unknown client", toExit(client->clientId + 1, bodyUnderClientKey(PacketType::data, {ipv4(CLIENT_ADDRESS, 1, 40)}))},
      {"body under another key", toExit(client->clientId, Bytes(120, 0x01))},
      {"short body", toExit(client->clientId, Bytes(20, 0x01))},
      {"not a data packet", toExit(client->clientId, bodyUnderClientKey(PacketType::ping, {ipv4(CLIENT_ADDRESS, 1, 40)}))},
      {"not IPv4", toExit(client->clientId, bodyUnderClientKey(PacketType::data, {Bytes(40, 0x60)}))},
      {"six items", toExit(client->clientId, bodyUnderClientKey(PacketType::data, std::vector<Bytes>(6, ipv4(CLIENT_ADDRESS, 1, 40))))},
      {"source outside the clients' network", toExit(client->clientId, bodyUnderClientKey(PacketType::data, {ipv4(0x0AC90101, 1, 40)}))},
      {"truncated frame", Bytes(10, 0x56)},
  };
  for (const auto& c : exitCases) EXPECT_TRUE(exit->onLinkFrame(now, 0, c.frame).empty()) << c.name;
  EXPECT_TRUE(tunnel.written.empty());
  // Only the packet with a source outside the clients' network counts as a foreign source. The
  // other cases fail earlier.
  EXPECT_EQ(exit->counters().foreignSources, 1u);
  // The exit's view of its clients is untouched: a good packet still goes through.
  send(*client, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 40));
  EXPECT_EQ(tunnel.written.size(), 1u);

  const std::uint32_t maskedLinkId = entry->records().handshakes.back().linkSessionId;
  const auto toClient = [](std::uint32_t session, std::int32_t clientId, Bytes payload) {
    return encodeLinkFrame({LinkFrameType::dataToClient, session, clientId, std::move(payload)}).value();
  };
  // Frames toward clients that the entry core must drop: a wrong session, a wrong client id, a
  // 47-byte body too short to be sealed, and a 50-byte one too short to mask for the masked
  // client.
  const struct {
    const char* name;
    Bytes frame;
  } entryCases[] = {
      {"unknown session", toClient(linkId + 1000, client->clientId, Bytes(100))},
      {"another client's id", toClient(linkId, client->clientId + 1, Bytes(100))},
      {"shorter than a sealed body", toClient(linkId, client->clientId, Bytes(47))},
      {"too short to mask", toClient(maskedLinkId, masked->clientId, Bytes(50))},
  };
  // No client-bound action comes of any of them.
  for (const auto& c : entryCases) EXPECT_TRUE(pump(entry->onLinkFrame(now, c.frame)).empty()) << c.name;
  EXPECT_EQ(entry->counters().dataPacketsToClient, 0u);

  // Tunnel packets that belong to no client.
  EXPECT_FALSE(exit->onTunnelPacket(now, Bytes(40, 0x60)));
  EXPECT_FALSE(exit->onTunnelPacket(now, ipv4(DESTINATION_ADDRESS, 0x64400099, 60)));
  EXPECT_FALSE(exit->onTunnelPacket(now, Bytes{}));
  EXPECT_EQ(exit->counters().packetsWithoutClient, 1u);

  // A client packet of a type clients do not send: dropped at the entry.
  VelunPacketData ping = VelunPacketData::outbound(PacketType::ping);
  ping.setClientId(client->clientId);
  ping.setHeaderFlag();
  const Bytes headerKey = entry->records().handshakes.front().entryKey.clientWriteEncryptionKey;
  const Bytes datagram =
      DataSymmetricKeyUtil::encryptPacket(headerKey, exitKey.clientWriteEncryptionKey, ping, {Bytes(8)}).value();
  EXPECT_TRUE(pump(entry->onDatagram(now, client->peer, datagram)).empty());
  // The entry core drops it and counts it. Both sessions stay open.
  EXPECT_EQ(entry->counters().droppedClientPackets, 1u);
  EXPECT_EQ(entry->sessionCount(), 2u);
}

TEST_F(RelayData, WithoutATunnelPacketsAreCountedAndDropped) {
  start();
  // Removing the tunnel after start leaves the exit role able to open packets but with nowhere to
  // write them.
  exit->setTunnel(nullptr);
  const auto client = udpClient(40030, false);
  send(*client, ipv4(CLIENT_ADDRESS, DESTINATION_ADDRESS, 60));
  EXPECT_EQ(exit->counters().dataPacketsOpened, 1u);
  // The packet opened but was not written, so only dataPacketsOpened moves.
  EXPECT_EQ(exit->counters().packetsToTunnel, 0u);
  EXPECT_TRUE(tunnel.written.empty());
}

}  // namespace
}  // namespace velun::reference

#include <gtest/gtest.h>

#include <limits>

#include "core/crypto/byte_helper.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "tunnel/provider/data_path.hpp"

namespace velun::tunnel {
namespace {

using namespace std::chrono_literals;
using packet_layout::HEADSIZE;

// Each key is 16 bytes of the value seed+k. For example, seed 0x40 gives an exit block of six
// distinct keys from 0x40 to 0x45. An entry block fills only the third and fourth positions, both
// with the same key (seed 0x10 gives 0x11).
VelunSessionKey keyBlock(std::uint8_t seed, bool entry) {
  const auto key = [seed](std::uint8_t k) { return Bytes(16, static_cast<std::uint8_t>(seed + k)); };
  if (entry) return VelunSessionKey(std::nullopt, std::nullopt, key(1), key(1), std::nullopt, std::nullopt);
  return VelunSessionKey(key(0), key(1), key(2), key(3), key(4), key(5));
}

// Setting byte 0 to 0x45 makes the buffer start like an IPv4 header. The seed fills the rest, so
// packets built with different seeds compare unequal.
Bytes ipPacket(std::size_t length, std::uint8_t seed = 1) {
  Bytes packet(length, seed);
  packet[0] = 0x45;
  return packet;
}

// What the relays do with the keys of one session, built from the codec directly.
struct RelaySide {
  VelunSessionKey key1 = keyBlock(0x10, true);
  VelunSessionKey key2 = keyBlock(0x40, false);
  std::optional<Obfuscator> obfuscator;

  // The entry relay opens the header, the exit relay the body.
  std::optional<VelunPacketData> open(Bytes datagram) {
    if (obfuscator) {
      datagram = *obfuscator->deobfuscateHeader(datagram);
    } else {
      auto header = DataSymmetricKeyUtil::decryptHeader(key1.clientWriteEncryptionKey, datagram);
      if (!header) return std::nullopt;
      datagram = std::move(*header);
    }
    // The body is always opened with the exit block's client-write key, once the header layer is
    // gone.
    auto packet = DataSymmetricKeyUtil::decryptPacket(key2.clientWriteEncryptionKey, datagram);
    if (!packet) return std::nullopt;
    return std::move(*packet);
  }

  // A reply as relays send it: header fields big-endian, body under the exit key,
  // optionally scrambled, header under the entry key (or masked).
  Bytes reply(PacketType type, const std::vector<Bytes>& items, std::int32_t number, bool scrambled = false) {
    Bytes header(HEADSIZE);
    header[0] = 0x11;
    header[1] = packetTypeByte(type);
    byte_order::storeBigEndian32(MutableByteView(header).subspan(8).first<4>(), static_cast<std::uint32_t>(number));
    if (scrambled) header[12] = 0x80;
    Bytes body{0x01, static_cast<std::uint8_t>(items.size())};
    for (const Bytes& item : items) {
      body.push_back(static_cast<std::uint8_t>(item.size() >> 8));
      body.push_back(static_cast<std::uint8_t>(item.size()));
      body.insert(body.end(), item.begin(), item.end());
    }
    // A masked header needs 64 bytes: short replies carry filler after their items.
    if (obfuscator && HEADSIZE + body.size() + 16 < 64) body.resize(64 - HEADSIZE - 16, 0);
    // The body nonce is the 4 number bytes followed by 8 zero bytes, so the packet number also
    // serves as the nonce. Number 77 gives 00 00 00 4D and then eight zeros.
    Bytes nonce(header.begin() + 8, header.begin() + 12);
    nonce.resize(12, 0);
    const Bytes sealed = *DataSymmetricKeyUtil::seal(key2.serverWriteEncryptionKey, body, nonce);
    // The 12-byte prefix of the seal output is not sent because the receiver rebuilds the nonce
    // from the header. The length field counts the header plus the sealed body without that
    // prefix.
    byte_order::storeBigEndian16(MutableByteView(header).subspan(2).first<2>(),
                                 static_cast<std::uint16_t>(HEADSIZE + sealed.size() - 12));
    Bytes datagram = header;
    datagram.insert(datagram.end(), sealed.begin() + 12, sealed.end());
    if (scrambled) packet_layout::scramble(datagram);
    if (obfuscator) return *obfuscator->obfuscateHeader(datagram);
    // The header nonce comes from datagram bytes 32 to 43, which lie inside the sealed body. Only
    // the first 16 header bytes are sealed, and the result, without its prefix, overwrites the
    // front of the datagram.
    const Bytes headerNonce(datagram.begin() + 32, datagram.begin() + 44);
    const Bytes sealedHeader =
        *DataSymmetricKeyUtil::seal(key1.serverWriteEncryptionKey, ByteView(header).first(16), headerNonce);
    std::copy(sealedHeader.begin() + 12, sealedHeader.end(), datagram.begin());
    return datagram;
  }
};

class DataPathTest : public ::testing::TestWithParam<bool> {
 protected:
  bool obfuscated() const { return GetParam(); }

  void SetUp() override {
    const Bytes relayKey(270, 0x77);
    if (obfuscated()) relay.obfuscator = Obfuscator::create(relayKey);
    DataPathConfig config;
    config.velunSessionKey1 = relay.key1;
    config.velunSessionKey2 = relay.key2;
    config.clientId = 4242;
    config.obfuscateVelunPacketHeader = obfuscated();
    if (obfuscated()) config.obfuscator = Obfuscator::create(relayKey);
    // The clocks read fixture fields, so a test moves time simply by assigning now or wallNow.
    config.clock = [this] { return now; };
    config.wallClock = [this] { return wallNow; };
    auto created = DataPath::create(std::move(config));
    ASSERT_TRUE(created.ok());
    path.emplace(std::move(*created));
  }

  // The IP packet goes in at PAYLOAD_OFFSET, leaving room in front for the header. sealForUdp
  // works in place and returns the total length; an empty result here means the packet was not
  // sent.
  Bytes send(const Bytes& ip) {
    Bytes buffer(2048);
    std::copy(ip.begin(), ip.end(), buffer.begin() + DataPath::PAYLOAD_OFFSET);
    const auto length = path->sealForUdp(buffer, ip.size());
    if (!length) return {};
    buffer.resize(*length);
    return buffer;
  }

  RelaySide relay;
  std::optional<DataPath> path;
  std::chrono::steady_clock::time_point now{};
  double wallNow = 1'700'000'000.0;
};

TEST_P(DataPathTest, RelaysOpenWhatTheClientSends) {
  const Bytes ip = ipPacket(1400);
  const Bytes datagram = send(ip);
  ASSERT_FALSE(datagram.empty());
  const auto opened = relay.open(datagram);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->getType(), PacketType::data);
  EXPECT_EQ(opened->getPayloadPackets(), std::vector<Bytes>{ip});
  const Bytes& header = *opened->data;
  // The client id is written little-endian at header bytes 4 to 7, unlike the big-endian number
  // the relays write.
  EXPECT_EQ(byte_order::loadLittleEndian32(ByteView(header).subspan(4).first<4>()), 4242u);
}

TEST_P(DataPathTest, PacketsOfTwentyBytesOrLessAreNotSent) {
  // The boundary: 20 bytes is refused, 21 bytes is sent.
  EXPECT_TRUE(send(ipPacket(20)).empty());
  EXPECT_FALSE(send(ipPacket(21)).empty());
}

TEST_P(DataPathTest, RepliesArriveAsIpPacketsScrambledOrNot) {
  for (const bool scrambled : {false, true}) {
    const std::vector<Bytes> items{ipPacket(60, 3), ipPacket(700, 4)};
    // Numbers 77 and 78 differ, so the second pass is not taken for a replay.
    Bytes datagram = relay.reply(PacketType::data, items, scrambled ? 78 : 77, scrambled);
    const DataPath::Received received = path->openUdp(datagram);
    ASSERT_EQ(received.packets.count, 2u) << scrambled;
    EXPECT_EQ(Bytes(received.packets.items[0].begin(), received.packets.items[0].end()), items[0]);
    EXPECT_EQ(Bytes(received.packets.items[1].begin(), received.packets.items[1].end()), items[1]);
  }
}

// The ping is the wall clock minus the stamp, in milliseconds: 0.25 s gives 250. A ping with two
// items leaves the ping unchanged. A stamp of -1e12 s gives a gap far beyond the int32 range, and
// the ping is clamped to the int32 maximum.
TEST_P(DataPathTest, TimeStampSetsThePingAndTwoItemsDoNot) {
  const Bytes stamp = ByteHelper::toData(wallNow - 0.25);
  Bytes datagram = relay.reply(PacketType::ping, {stamp}, 1);
  EXPECT_TRUE(path->openUdp(datagram).packets.empty());
  EXPECT_EQ(path->ping(), 250);
  datagram = relay.reply(PacketType::ping, {ByteHelper::toData(wallNow - 1.0), stamp}, 2);
  (void)path->openUdp(datagram);
  EXPECT_EQ(path->ping(), 250);
  // A clock far off cannot overflow the ping.
  datagram = relay.reply(PacketType::ping, {ByteHelper::toData(-1e12)}, 3);
  (void)path->openUdp(datagram);
  EXPECT_EQ(path->ping(), std::numeric_limits<std::int32_t>::max());
}

// The first reply brings no report. After 1.5 s the next reply carries one. Only 200 ms later
// there is none again.
TEST_P(DataPathTest, StatisticsReportGoesBackAboutOnceASecond) {
  Bytes first = relay.reply(PacketType::data, {ipPacket(40)}, 10);
  EXPECT_FALSE(path->openUdp(first).statsDatagram.has_value());
  now += 1500ms;
  Bytes second = relay.reply(PacketType::data, {ipPacket(40)}, 11);
  const DataPath::Received received = path->openUdp(second);
  ASSERT_TRUE(received.statsDatagram.has_value());
  // The entry relay reads the report with its own key (or unmasks it).
  Bytes report = *received.statsDatagram;
  if (relay.obfuscator) {
    report = *relay.obfuscator->deobfuscateHeader(report);
  } else {
    report = *DataSymmetricKeyUtil::decryptHeader(relay.key1.clientWriteEncryptionKey, report);
  }
  const auto opened = obfuscated() ? std::optional(VelunPacketData::received(report))
                                   : std::optional(*DataSymmetricKeyUtil::decryptPacket(relay.key1.clientWriteEncryptionKey, report));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->getType(), PacketType::stats);
  const auto records = opened->getPayloadPackets();
  ASSERT_EQ(records.size(), 2u);
  // The first record shows "ps":2 after two datagrams have been received.
  EXPECT_NE(std::string(records[0].begin(), records[0].end()).find("\"ps\":2"), std::string::npos);
  now += 200ms;
  Bytes third = relay.reply(PacketType::data, {ipPacket(40)}, 12);
  EXPECT_FALSE(path->openUdp(third).statsDatagram.has_value());
}

// Byte 9 and later bytes are flipped on copies. Lengths of 0, 1, 13, 43 and 47 bytes all give
// nothing. The undamaged datagram still opens afterwards, so the failed attempts did not use up
// its number 5.
TEST_P(DataPathTest, DamagedOrShortDatagramsAreDropped) {
  Bytes good = relay.reply(PacketType::data, {ipPacket(60)}, 5);
  // Byte 9 is part of the body's nonce; the others lie in the sealed body.
  for (const std::size_t at : {std::size_t{9}, std::size_t{40}, good.size() - 1}) {
    Bytes damaged = good;
    damaged[at] ^= 0x01;
    EXPECT_TRUE(path->openUdp(damaged).packets.empty()) << at;
  }
  for (const std::size_t length : {0u, 1u, 13u, 43u, 47u}) {
    Bytes tiny(length, 0x11);
    EXPECT_TRUE(path->openUdp(tiny).packets.empty()) << length;
  }
  EXPECT_EQ(path->openUdp(good).packets.count, 1u);
}

// An on-path attacker may send a relay's datagram again: it still counts for the
// statistics (as a duplicate) but neither reaches the TUN nor vouches for the relays.
TEST_P(DataPathTest, ReplayedAndTooOldNumbersNeverReachTheTun) {
  // The window trace: 20000 is delivered and its replay is counted as a duplicate without
  // delivery. 19000, which is 1000 behind, is still delivered; 11000, which is 9000 behind, is
  // not.
  const Bytes original = relay.reply(PacketType::data, {ipPacket(60)}, 20'000);
  Bytes first = original;
  const DataPath::Received delivered = path->openUdp(first);
  EXPECT_EQ(delivered.packets.count, 1u);
  EXPECT_TRUE(delivered.authentic);
  // A fresh copy is used for each call because openUdp is handed a modifiable buffer.
  Bytes again = original;
  const DataPath::Received replayed = path->openUdp(again);
  EXPECT_TRUE(replayed.packets.empty());
  EXPECT_FALSE(replayed.authentic);
  EXPECT_EQ(path->stats().packetStats().packets, 2);
  EXPECT_EQ(path->stats().packetStats().duplicatePackets, 1);

  // Late but inside the window: delivered once; far behind the newest: never.
  Bytes late = relay.reply(PacketType::data, {ipPacket(60)}, 19'000);
  EXPECT_EQ(path->openUdp(late).packets.count, 1u);
  Bytes tooOld = relay.reply(PacketType::data, {ipPacket(60)}, 20'000 - 9000);
  EXPECT_TRUE(path->openUdp(tooOld).packets.empty());
  // A replayed time stamp does not move the ping either.
  Bytes stamp = relay.reply(PacketType::ping, {ByteHelper::toData(wallNow - 0.25)}, 20'001);
  Bytes stampAgain = stamp;
  (void)path->openUdp(stamp);
  EXPECT_EQ(path->ping(), 250);
  // If the repeated stamp were accepted, moving the wall clock by 5 s would change the ping to
  // 5250.
  wallNow += 5;
  EXPECT_FALSE(path->openUdp(stampAgain).timeStamp);
  EXPECT_EQ(path->ping(), 250);
}

// Each search advances one byte past the last hit, so overlapping matches count too.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Anyone who can send us UDP can send datagrams that do not open: the log gets one
// line per cause and interval, which counts what it held back.
TEST_P(DataPathTest, UndecryptableFloodsAreLoggedOncePerInterval) {
  // Per loop: one damaged copy, and one copy of number 30, which is delivered only the first time;
  // 999 repeats follow. After 11 s a new damaged datagram writes the second line, which counts the
  // 999 held back. The repeats get a single line because none arrive after the interval.
  const Bytes good = relay.reply(PacketType::data, {ipPacket(60)}, 30);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; ++i) {
    Bytes damaged = good;
    damaged[40] ^= 0x01;
    (void)path->openUdp(damaged);
    Bytes again = good;
    (void)path->openUdp(again);
  }
  now += 11s;
  Bytes damaged = good;
  damaged[40] ^= 0x01;
  (void)path->openUdp(damaged);
  const std::string lines = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  // Damage in the body is found by the exit key, or, with a sealed header, already by
  // the entry key: either way two lines, the second with the count.
  EXPECT_EQ(countOf(lines, "error: "), 2u) << lines;
  EXPECT_NE(lines.find("(999 more since the last line)"), std::string::npos) << lines;
  EXPECT_EQ(countOf(lines, "repeated or too old"), 1u) << lines;
}

// The stop signal is sealed under the entry key alone. After the header layer is removed, the body
// reads as a plain dummy packet with one item of 128 to 191 bytes.
TEST_P(DataPathTest, StopSignalIsADummyPacketUnderTheEntryKey) {
  const std::optional<Bytes> stop = path->stopSignal();
  ASSERT_TRUE(stop.has_value());
  Bytes report = *stop;
  if (relay.obfuscator) {
    report = *relay.obfuscator->deobfuscateHeader(report);
  } else {
    report = *DataSymmetricKeyUtil::decryptHeader(relay.key1.clientWriteEncryptionKey, report);
  }
  const VelunPacketData packet = VelunPacketData::received(report);
  EXPECT_EQ(packet.getType(), PacketType::dummy);
  const auto items = packet.getPayloadPackets();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GE(items[0].size(), 128u);
  EXPECT_LE(items[0].size(), 191u);
}

INSTANTIATE_TEST_SUITE_P(HeaderProtection, DataPathTest, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Obfuscated" : "Sealed"; });

TEST(DataPathWebSocket, BodyOnlyBothWays) {
  RelaySide relay;
  DataPathConfig config;
  config.velunSessionKey1 = relay.key1;
  config.velunSessionKey2 = relay.key2;
  config.clientId = 9;
  DataPath path = *DataPath::create(std::move(config));
  Bytes buffer(2048);
  const Bytes ip = ipPacket(300);
  std::copy(ip.begin(), ip.end(), buffer.begin() + DataPath::PAYLOAD_OFFSET);
  const auto length = path.sealForWebSocket(buffer, ip.size());
  ASSERT_TRUE(length.has_value());
  buffer.resize(*length);
  EXPECT_EQ(buffer[1], 0x01);  // the header travels plain
  const auto opened = DataSymmetricKeyUtil::decryptPacket(relay.key2.clientWriteEncryptionKey, buffer);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->getPayloadPackets(), std::vector<Bytes>{ip});

  // A reply without the header layer.
  Bytes reply = relay.reply(PacketType::data, {ip}, 3);
  // Replaces the sealed header of the reply with a plain one that carries the same type byte and
  // number 3.
  Bytes plainHeader(HEADSIZE);
  plainHeader[1] = 0x01;
  byte_order::storeBigEndian32(MutableByteView(plainHeader).subspan(8).first<4>(), 3);
  std::copy(plainHeader.begin(), plainHeader.end(), reply.begin());
  Bytes replayed = reply;
  EXPECT_EQ(path.openWebSocket(reply).packets.count, 1u);
  EXPECT_TRUE(path.openWebSocket(replayed).packets.empty()) << "one window for both transports";
}

}  // namespace
}  // namespace velun::tunnel

namespace velun::tunnel {
namespace {

// Starting the shared counter one below the int32 maximum leaves exactly one datagram to seal.
// After that, sealing fails, the exhaustion is reported, and no stop signal can be made either.
TEST(DataPathCounter, ExhaustedNumbersStopTheSendingAndAreReported) {
  DataPathConfig config;
  config.velunSessionKey1 = VelunSessionKey(std::nullopt, std::nullopt, Bytes(16, 1), Bytes(16, 1), std::nullopt, std::nullopt);
  config.velunSessionKey2 = VelunSessionKey(std::nullopt, std::nullopt, Bytes(16, 2), Bytes(16, 3), std::nullopt, std::nullopt);
  config.clientId = 1;
  config.counter = std::make_shared<AtomicInteger>(std::numeric_limits<std::int32_t>::max() - 1);
  DataPath path = *DataPath::create(std::move(config));
  Bytes buffer(2048);
  // Only the first byte is set; the other 99 bytes stay zero.
  buffer[DataPath::PAYLOAD_OFFSET] = 0x45;
  EXPECT_TRUE(path.sealForUdp(buffer, 100).has_value());
  EXPECT_FALSE(path.counterExhausted());
  EXPECT_FALSE(path.sealForUdp(buffer, 100).has_value());
  EXPECT_TRUE(path.counterExhausted());
  EXPECT_FALSE(path.stopSignal().has_value());
}

}  // namespace
}  // namespace velun::tunnel

// The exit relay's reply packets byte by byte.
#include <gtest/gtest.h>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/packet_codec.hpp"
#include "reference/relay/core/reply_sealer.hpp"

namespace velun::reference {
namespace {

// Checks ReplySealer's output against how the client reads it. open() unscrambles a flagged
// packet, keeps the 32-byte header, opens the body in place under the same key, and splits the
// plaintext into payload items. The tests pin the header bytes, the counting of packet numbers,
// scrambling, padding of short time-stamp packets, and the refusals that spend no number. The key
// is 16 bytes of 0x42 throughout.
const Bytes kKey(16, 0x42);

struct Opened {
  Bytes header;
  std::vector<Bytes> items;
};

// The client's reading: unscramble when flagged, then the body under the same key.
std::optional<Opened> open(Bytes packet) {
  // Unscrambling happens before the header is copied and the body is opened, so the header
  // compared is the unscrambled one.
  if (packet_layout::isScrambled(packet)) packet_layout::unscramble(packet);
  AesGcm key = AesGcm::create(kKey).value();
  const Bytes header(packet.begin(), packet.begin() + 32);
  // Returns the plaintext length, and a failed open gives nullopt.
  const Result<std::size_t> length = openBodyInPlace(key, packet);
  if (!length) return std::nullopt;
  Opened opened{header, {}};
  for (const ByteView item : packet_layout::payloadItems(ByteView(packet).first(*length))) {
    opened.items.emplace_back(item.begin(), item.end());
  }
  return opened;
}

TEST(ReplySealer, HeaderFieldsAreBigEndianAndNumbersCount) {
  ReplySealer sealer = ReplySealer::create(kKey, 0x01020304).value();
  const Bytes item(100, 0x45);
  const ByteView items[] = {item};
  for (const std::uint8_t expectedNumber : {std::uint8_t{1}, std::uint8_t{2}}) {
    Bytes packet(200);
    const std::size_t length = sealer.seal(PacketType::data, items, false, packet).value();
    // 32-byte header, two 2-byte fields, the 100-byte item and a 16-byte tag: 152 bytes.
    ASSERT_EQ(length, 32u + 2 + 2 + 100 + 16);
    packet.resize(length);
    // Bytes 2 and 3 hold the total length 152 (0x0098), bytes 4 to 7 the id 0x01020304 given to
    // create, and bytes 8 to 11 the packet number, all big-endian. The rest of the header is zero.
    const Bytes expectedHeader = {0x11, 0x01, 0x00, 0x98, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, expectedNumber,
                                  0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 32), expectedHeader);
    const auto opened = open(packet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->items, std::vector<Bytes>{item});
  }
  // The two seals used numbers 1 and 2.
  EXPECT_EQ(sealer.lastPacketNumber(), 2);
}

TEST(ReplySealer, ScrambledBodiesAreFlaggedAndStillOpen) {
  ReplySealer sealer = ReplySealer::create(kKey, 7).value();
  const Bytes item(300, 0x45);
  const ByteView items[] = {item};
  Bytes plain(400);
  Bytes scrambled(400);
  const std::size_t length = sealer.seal(PacketType::data, items, false, plain).value();
  // Scrambling leaves the sealed length unchanged.
  ASSERT_EQ(sealer.seal(PacketType::data, items, true, scrambled).value(), length);
  // The flags byte holds exactly the scrambled flag.
  EXPECT_EQ(scrambled[packet_layout::FLAGS_OFFSET], packet_layout::SCRAMBLED_FLAG);
  scrambled.resize(length);
  EXPECT_EQ(open(scrambled)->items, std::vector<Bytes>{item});
}

TEST(ReplySealer, TimeStampsArePaddedForAMaskedHeader) {
  ReplySealer sealer = ReplySealer::create(kKey, 7).value();
  const Bytes stamp(8, 0x01);
  const ByteView items[] = {stamp};
  Bytes packet(100, 0xEE);
  const std::size_t length = sealer.seal(PacketType::ping, items, false, packet).value();
  // An 8-byte stamp alone would make a shorter packet, so the result is padded up to
  // MIN_PACKET_LENGTH. The 0xEE fill checks that open() does not depend on bytes beyond it.
  EXPECT_EQ(length, ReplySealer::MIN_PACKET_LENGTH);
  packet.resize(length);
  // Ping packets carry 0x02 at byte 1, where the data packet above has 0x01.
  EXPECT_EQ(packet[1], 0x02);
  EXPECT_EQ(open(packet)->items, std::vector<Bytes>{stamp});
}

TEST(ReplySealer, WhatNoPacketCanCarryIsRefused) {
  ReplySealer sealer = ReplySealer::create(kKey, 7).value();
  const Bytes item(40);
  // One byte more than fits: 32767 minus the header, the tag and the two 2-byte fields, plus one.
  const Bytes huge(32767 - 32 - 16 - 4 + 1);
  const std::vector<ByteView> none;
  const std::vector<ByteView> six(6, ByteView(item));
  const std::vector<ByteView> tooLong = {huge};
  Bytes out(70000);
  // No items, six items and one oversized item are each refused by both sealedLength and seal.
  for (const auto* items : {&none, &six, &tooLong}) {
    EXPECT_FALSE(sealer.sealedLength(*items)) << items->size();
    EXPECT_FALSE(sealer.seal(PacketType::data, *items, false, out).ok());
  }
  const ByteView one[] = {item};
  Bytes small(50);
  // A single valid item is still refused when the 50-byte output cannot hold the sealed packet.
  EXPECT_FALSE(sealer.seal(PacketType::data, one, false, small).ok());
  EXPECT_EQ(sealer.lastPacketNumber(), 0);  // no number is spent on a refusal
  // A 15-byte key is refused at creation.
  EXPECT_FALSE(ReplySealer::create(Bytes(15), 7).ok());
}

}  // namespace
}  // namespace velun::reference

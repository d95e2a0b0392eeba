/*
 * Tests the data packet format. VelunPacketData builds and parses 32-byte headers, and
 * PacketSealer and DataSymmetricKeyUtil seal and open packets with an optional header key and an
 * optional body key. packet_layout scrambles bodies, and PacketDataAsymmetricKeyUtil wraps a
 * message for an RSA public key. An outbound header holds a flag byte, a type byte, then
 * little-endian total length, client id and packet number. The body is marker 0x01, an item count,
 * then each item as a big-endian 16-bit length and its bytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/crypto/atomic_integer.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/crypto/converter.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/packet_codec.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "rsa_test_key.hpp"

namespace velun {
namespace {

using packet_layout::HEADSIZE;

// Byte 0 is set to 0x45 and the other bytes count up from seed, so each item has varied content of
// the chosen length.
Bytes ipPacket(std::size_t length, std::uint8_t seed = 0) {
  Bytes packet(length);
  for (std::size_t i = 0; i < length; ++i) packet[i] = static_cast<std::uint8_t>(seed + i);
  packet[0] = 0x45;
  return packet;
}

VelunPacketData dataPacket(std::int32_t clientId) {
  VelunPacketData packet = VelunPacketData::outbound(PacketType::data);
  packet.setClientId(clientId);
  packet.setHeaderFlag();
  return packet;
}

// Outbound packets store the packet number little-endian at header bytes 8 to 11.
std::int32_t wirePacketNumber(ByteView wire) {
  return static_cast<std::int32_t>(byte_order::loadLittleEndian32(wire.subspan(8).first<4>()));
}

const Bytes kHeaderKey(16, 0x11);
const Bytes kBodyKey(16, 0x22);

TEST(EncryptPacket, PlainPacketHasTheDocumentedLayout) {
  VelunPacketData packet = dataPacket(5);
  const Bytes ip = ipPacket(60);
  // With no keys the packet goes out plain: 32 header bytes, a 4-byte body prefix and 60 item
  // bytes make 96.
  const Result<Bytes> wire = DataSymmetricKeyUtil::encryptPacket(std::nullopt, std::nullopt, packet, {ip});
  ASSERT_TRUE(wire.ok());
  ASSERT_EQ(wire->size(), 96u);
  const std::int32_t number = wirePacketNumber(*wire);
  // Header 0x11, type byte 0x01, total length 0x0060 = 96 little-endian and client id 5, then the
  // number read back from the wire, zero-padded to 32 bytes.
  Bytes expected = Converter::hexToUInt8s("11016000" "05000000");
  const Bytes numberBytes{static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
  expected.insert(expected.end(), numberBytes.begin(), numberBytes.end());
  expected.resize(32, 0);
  // Body prefix: marker 0x01, one item, length 0x003c = 60 big-endian.
  const Bytes body = Converter::hexToUInt8s("0101003c");
  expected.insert(expected.end(), body.begin(), body.end());
  expected.insert(expected.end(), ip.begin(), ip.end());
  EXPECT_EQ(Converter::bytesToHex(*wire), Converter::bytesToHex(expected));
  // encryptPacket writes the final header back into packet.data, so the caller sees the number and
  // length it used.
  EXPECT_EQ(Bytes(packet.data->begin(), packet.data->end()), Bytes(wire->begin(), wire->begin() + 32));
}

TEST(EncryptPacket, GoldenBytesWithAKnownCounter) {
  AtomicInteger counter(0x01020303);
  Result<PacketSealer> sealer = PacketSealer::create(std::nullopt, std::nullopt);
  ASSERT_TRUE(sealer.ok());
  VelunPacketData packet = dataPacket(-2);
  const Bytes item{0xAA, 0xBB};
  const ByteView items[] = {item};
  Bytes out(64);
  const Result<std::size_t> length =
      sealer->seal(std::span<std::uint8_t, 32>(packet.data->data(), 32), items, out, counter);
  ASSERT_TRUE(length.ok());
  out.resize(*length);
  // Length 0x26 = 38 is 32 header bytes plus 6 body bytes. Client id -2 is feffffff. The number
  // 04030201 is the counter plus one, so seal increments the counter before using it.
  EXPECT_EQ(Converter::bytesToHex(out),
            "11012600" "feffffff" "04030201" "0000000000000000000000000000000000000000"
            "01010002aabb");
}

TEST(EncryptPacket, ConsecutivePacketsCarryConsecutiveNumbers) {
  VelunPacketData first = dataPacket(1), second = dataPacket(1);
  const Bytes a = *DataSymmetricKeyUtil::encryptPacket(std::nullopt, kBodyKey, first, {ipPacket(40)});
  const Bytes b = *DataSymmetricKeyUtil::encryptPacket(std::nullopt, kBodyKey, second, {ipPacket(40)});
  // Separate calls draw from one counter, so numbers rise by one per packet.
  EXPECT_EQ(wirePacketNumber(b), wirePacketNumber(a) + 1);
}

TEST(EncryptPacket, BodyKeyAddsTheTagAndTheLengthCountsIt) {
  VelunPacketData packet = dataPacket(9);
  const Bytes wire = *DataSymmetricKeyUtil::encryptPacket(std::nullopt, kBodyKey, packet, {ipPacket(60)});
  // The body key adds a 16-byte tag, and the length field at bytes 2 and 3 counts it: 96 + 16 =
  // 112. The item bytes from offset 36 are no longer plain.
  EXPECT_EQ(wire.size(), 96u + 16u);
  EXPECT_EQ(byte_order::loadLittleEndian16(ByteView(wire).subspan(2).first<2>()), 112);
  EXPECT_NE(Bytes(wire.begin() + 36, wire.end() - 16), ipPacket(60));
}

TEST(EncryptPacket, RelayOpensHeaderThenBodyAndGetsTheItems) {
  VelunPacketData packet = dataPacket(77);
  const std::vector<Bytes> items{ipPacket(21), ipPacket(1400, 9), {}};
  const Bytes wire = *DataSymmetricKeyUtil::encryptPacket(kHeaderKey, kBodyKey, packet, items);
  // Sealed header: no header byte on the wire equals the plain header.
  EXPECT_NE(Bytes(wire.begin(), wire.begin() + 16), Bytes(packet.data->begin(), packet.data->begin() + 16));

  // decryptHeader needs only the header key. It restores bytes 0 to 15 and returns bytes 16 to 31
  // as zeros; the body key then opens the result.
  const Result<Bytes> header = DataSymmetricKeyUtil::decryptHeader(kHeaderKey, wire);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(Bytes(header->begin(), header->begin() + 16), Bytes(packet.data->begin(), packet.data->begin() + 16));
  EXPECT_EQ(Bytes(header->begin() + 16, header->begin() + 32), Bytes(16, 0));

  const Result<VelunPacketData> opened = DataSymmetricKeyUtil::decryptPacket(kBodyKey, *header);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->getType(), PacketType::data);
  EXPECT_EQ(opened->getPayloadPackets(), items);
}

TEST(EncryptPacket, SealedHeaderDiffersForEveryPacket) {
  VelunPacketData a = dataPacket(3), b = dataPacket(3);
  const Bytes first = *DataSymmetricKeyUtil::encryptPacket(kHeaderKey, kBodyKey, a, {ipPacket(60)});
  const Bytes second = *DataSymmetricKeyUtil::encryptPacket(kHeaderKey, kBodyKey, b, {ipPacket(60)});
  // Packets with identical content still get different sealed headers.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 32), Bytes(second.begin(), second.begin() + 32));
}

TEST(EncryptPacket, RefusesWhatCannotBeSentWithoutTakingANumber) {
  struct Case {
    const char* name;
    std::vector<Bytes> items;
    std::optional<Bytes> headerKey;
    CryptoErrc expected;
  };
  // Limits: at most 255 items and 32767 bytes per item and in total. With a header key the body
  // must be long enough for its nonce, and a header key of wrong length fails already in create.
  const Case cases[] = {
      {"256 items", std::vector<Bytes>(256), std::nullopt, CryptoErrc::tooManyItems},
      {"item over 32767 bytes", {Bytes(32768)}, std::nullopt, CryptoErrc::itemTooLong},
      {"total over 32767 bytes", {Bytes(20000), Bytes(20000)}, std::nullopt, CryptoErrc::packetTooLong},
      {"header key, body too short for the nonce", {}, kHeaderKey, CryptoErrc::packetTooShort},
      {"header key of a bad length", {Bytes(30)}, Bytes(5), CryptoErrc::invalidKeyLength},
  };
  // create errors are checked directly. Otherwise seal must fail and leave the counter at 0, so a
  // refused packet takes no number.
  for (const auto& c : cases) {
    AtomicInteger counter;
    Result<PacketSealer> sealer =
        PacketSealer::create(c.headerKey ? std::optional<ByteView>(*c.headerKey) : std::nullopt, std::nullopt);
    if (!sealer) {
      EXPECT_EQ(sealer.error(), make_error_code(c.expected)) << c.name;
      continue;
    }
    std::vector<ByteView> views(c.items.begin(), c.items.end());
    VelunPacketData packet = dataPacket(1);
    Bytes out(70000);
    const auto result = sealer->seal(std::span<std::uint8_t, 32>(packet.data->data(), 32), views, out, counter);
    EXPECT_EQ(result.error(), make_error_code(c.expected)) << c.name;
    EXPECT_EQ(counter.value(), 0) << c.name;
  }
}

TEST(EncryptPacket, ExhaustedCounterFailsInsteadOfRepeatingANonce) {
  // At the int32 maximum the next increment would overflow. seal reports packetCounterExhausted,
  // and its message asks for a new handshake.
  AtomicInteger counter(std::numeric_limits<std::int32_t>::max());
  Result<PacketSealer> sealer = PacketSealer::create(kHeaderKey, kBodyKey);
  VelunPacketData packet = dataPacket(1);
  const Bytes item = ipPacket(40);
  const ByteView items[] = {item};
  Bytes out(200);
  const auto result = sealer->seal(std::span<std::uint8_t, 32>(packet.data->data(), 32), items, out, counter);
  EXPECT_EQ(result.error(), make_error_code(CryptoErrc::packetCounterExhausted));
  EXPECT_NE(result.error().message().find("new handshake"), std::string::npos);
}

// Inbound packets are built by hand: the relay writes header fields big-endian.
Bytes inboundPacket(PacketType type, std::int32_t number, ByteView body, const Bytes* bodyKey) {
  // Flag and type go at bytes 0 and 1 and the number big-endian at bytes 8 to 11; length and
  // client id stay zero.
  Bytes header(HEADSIZE);
  header[0] = 0x11;
  header[1] = packetTypeByte(type);
  byte_order::storeBigEndian32(MutableByteView(header).subspan(8).first<4>(), static_cast<std::uint32_t>(number));
  Bytes wire = header;
  if (bodyKey != nullptr) {
    // The body nonce is the four number bytes padded with zeros to 12, so the number is bound into
    // authentication.
    Bytes nonce(header.begin() + 8, header.begin() + 12);
    nonce.resize(12, 0);
    const Bytes sealed = *DataSymmetricKeyUtil::seal(*bodyKey, body, nonce);
    // The first 12 bytes of seal's output are dropped; the receiver rebuilds the nonce from the
    // header number instead.
    wire.insert(wire.end(), sealed.begin() + 12, sealed.end());
  } else {
    wire.insert(wire.end(), body.begin(), body.end());
  }
  return wire;
}

TEST(DecryptPacket, FailsOnWrongKeyTamperedBodyOrChangedNumber) {
  const Bytes body = Converter::hexToUInt8s("010100020102");
  const Bytes wire = inboundPacket(PacketType::data, 42, body, &kBodyKey);
  const Result<VelunPacketData> good = DataSymmetricKeyUtil::decryptPacket(kBodyKey, wire);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->getPayloadPackets(), (std::vector<Bytes>{{0x01, 0x02}}));

  EXPECT_FALSE(DataSymmetricKeyUtil::decryptPacket(Bytes(16, 0x23), wire).ok());
  // Every byte after the header, tag included, is covered: one flipped bit anywhere there makes
  // opening fail.
  for (std::size_t i = HEADSIZE; i < wire.size(); ++i) {
    Bytes flipped = wire;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(DataSymmetricKeyUtil::decryptPacket(kBodyKey, flipped).ok()) << "byte " << i;
  }
  // Flipping the top bit of any number byte changes the nonce, so the body fails to authenticate
  // although the header itself is plain.
  for (std::size_t i = 8; i < 12; ++i) {
    Bytes renumbered = wire;
    renumbered[i] ^= 0x80;
    EXPECT_FALSE(DataSymmetricKeyUtil::decryptPacket(kBodyKey, renumbered).ok()) << "byte " << i;
  }
}

TEST(DecryptPacket, ShortInputIsRefused) {
  // decryptPacket refuses anything under 48 bytes and decryptHeader anything under 44. At 44 zero
  // bytes decryptHeader reaches the authentication check and fails there instead.
  for (std::size_t n : {0u, 1u, 31u, 32u, 47u}) {
    EXPECT_EQ(DataSymmetricKeyUtil::decryptPacket(kBodyKey, Bytes(n)).error(),
              make_error_code(CryptoErrc::packetTooShort))
        << n;
  }
  for (std::size_t n : {0u, 32u, 43u}) {
    EXPECT_EQ(DataSymmetricKeyUtil::decryptHeader(kHeaderKey, Bytes(n)).error(),
              make_error_code(CryptoErrc::packetTooShort))
        << n;
  }
  EXPECT_EQ(DataSymmetricKeyUtil::decryptHeader(kHeaderKey, Bytes(44)).error(),
            make_error_code(CryptoErrc::authenticationFailed));
}

struct PayloadCase {
  const char* name;
  const char* bodyHex;
  std::vector<Bytes> items;
};

TEST(GetPayloadPackets, AcceptsOneToFiveWellFormedItemsOnly) {
  // A valid body is marker 0x01, a count from 1 to 5, then that many items, each with a big-endian
  // length. Bytes after the last item are ignored, and any violation, including length 0xffff read
  // as negative, gives an empty list rather than a partial one.
  const PayloadCase cases[] = {
      {"one item", "0101" "0002" "aabb", {{0xAA, 0xBB}}},
      {"two items and trailing bytes", "0102" "0001" "aa" "0000" "ffff", {{0xAA}, {}}},
      {"five items", "0105" "0000" "0000" "0000" "0000" "0001" "07", {{}, {}, {}, {}, {0x07}}},
      {"six items", "0106" "0000" "0000" "0000" "0000" "0000" "0000", {}},
      {"zero items", "0100", {}},
      {"marker 0x02", "0201" "0001" "aa", {}},
      {"length past the end", "0101" "0003" "aabb", {}},
      {"negative length", "0101" "ffff" "aabb", {}},
      {"second item truncated", "0102" "0001" "aa" "00", {}},
      {"count without items", "0103", {}},
      {"marker only", "01", {}},
      {"no body", "", {}},
  };
  for (const auto& c : cases) {
    Bytes packet(HEADSIZE);
    const Bytes body = Converter::hexToUInt8s(c.bodyHex);
    packet.insert(packet.end(), body.begin(), body.end());
    EXPECT_EQ(VelunPacketData::received(packet).getPayloadPackets(), c.items) << c.name;
  }
  // A default VelunPacketData has no data and yields no items.
  EXPECT_TRUE(VelunPacketData().getPayloadPackets().empty());
}

TEST(GetType, ShortUnknownAndKnownBytes) {
  Bytes packet(32);
  packet[1] = 0x02;
  // Byte 1 holds the type: 0x02 gives ping and 0x04 gives noType, as does any packet under 32
  // bytes.
  EXPECT_EQ(VelunPacketData::received(packet).getType(), PacketType::ping);
  packet[1] = 0x04;
  EXPECT_EQ(VelunPacketData::received(packet).getType(), PacketType::noType);
  EXPECT_EQ(VelunPacketData::received(Bytes(31, 0x01)).getType(), PacketType::noType);
  EXPECT_EQ(VelunPacketData().getType(), PacketType::noType);
  // Types 0 to 6 survive conversion to their byte and back.
  for (std::uint8_t i = 0; i < 7; ++i) {
    const auto type = static_cast<PacketType>(i);
    EXPECT_EQ(packetTypeFromByte(packetTypeByte(type)), type) << to_string(type);
  }
}

TEST(VelunPacketData, SettersWriteLittleEndianAndIgnoreMissingData) {
  VelunPacketData packet = VelunPacketData::outbound(PacketType::stats);
  packet.setTotalLength(0x1234);
  packet.setClientId(0x0A0B0C0D);
  packet.setHeaderFlag();
  // Flag 0x11, stats type byte 0x07, then length 0x1234 and client id, both little-endian.
  EXPECT_EQ(Converter::bytesToHex(ByteView(*packet.data).first(8)), "110734120d0c0b0a");
  packet.setVersion(2);
  // 0x11 becomes 0x21: the version sits in the high nibble and the low nibble is kept.
  EXPECT_EQ((*packet.data)[0], 0x21);
  VelunPacketData empty;
  empty.setClientId(1);
  empty.unscramblePayload();
  // Setters and unscramblePayload do nothing on a packet without data and do not create data.
  EXPECT_FALSE(empty.data.has_value());
}

TEST(Unscramble, HandComputedExamples) {
  struct Case {
    std::int32_t number;
    Bytes body;
    Bytes expected;
  } cases[] = {
      {0, {1, 2, 4}, {5, 7, 6}},
      {5, {1, 2, 4}, {5, 3, 7}},
  };
  for (const auto& c : cases) {
    Bytes packet = inboundPacket(PacketType::data, c.number, c.body, nullptr);
    // Each packet is marked with SCRAMBLED_FLAG before unscramblePayload runs. The number changes
    // the result: {1,2,4} becomes {5,7,6} with number 0 and {5,3,7} with number 5. The 32 header
    // bytes stay untouched.
    packet[packet_layout::FLAGS_OFFSET] = packet_layout::SCRAMBLED_FLAG;
    VelunPacketData data = VelunPacketData::received(packet);
    data.unscramblePayload();
    EXPECT_EQ(Bytes(data.data->begin() + 32, data.data->end()), c.expected) << c.number;
    EXPECT_EQ(Bytes(data.data->begin(), data.data->begin() + 32), Bytes(packet.begin(), packet.begin() + 32));
  }
}

TEST(Unscramble, UndoesTheRelaysScramblingForAnyNumberAndLength) {
  // Numbers include 0, both int32 limits and negatives, since the number is written as raw 32-bit
  // bytes.
  for (const std::int32_t number : {0, 1, 2, 1000, 123456789, std::numeric_limits<std::int32_t>::max(), -1, -77,
                                    std::numeric_limits<std::int32_t>::min()}) {
    for (const std::size_t bodyLength : {2u, 3u, 17u, 1400u}) {
      const Bytes original = inboundPacket(PacketType::data, number, SecureRandom::randomBytes(bodyLength), nullptr);
      Bytes packet = original;
      packet_layout::scramble(packet);
      // A 2-byte body may come out of scrambling unchanged, so only longer bodies must differ.
      if (bodyLength > 2) {
        EXPECT_NE(packet, original);
      }
      packet_layout::unscramble(packet);
      EXPECT_EQ(packet, original) << number << " " << bodyLength;
    }
  }
  // Inputs of 33 bytes or fewer come back from unscramble unchanged.
  for (std::size_t n : {0u, 12u, 32u, 33u}) {
    const Bytes original = SecureRandom::randomBytes(n);
    Bytes packet = original;
    packet_layout::unscramble(packet);
    EXPECT_EQ(packet, original) << n;
  }
}

class SealForPublicKey : public ::testing::Test {
 protected:
  // Returns a fixed stored MTU so that each padding bound can be checked.
  struct FixedMtu : MtuSource {
    std::int64_t value;
    explicit FixedMtu(std::int64_t v) : value(v) {}
    std::int64_t storedMtu() const override { return value; }
  };

  testing::RsaTestKey rsa;
  PublicKey key{rsa.publicDer};
};

TEST_F(SealForPublicKey, RelayRecoversTheMessageFromTheRsaBlock) {
  const Bytes message = SecureRandom::randomBytes(100);
  const Result<Bytes> sealed = PacketDataAsymmetricKeyUtil::sealForPublicKey(key, message, false);
  ASSERT_TRUE(sealed.ok());
  // 256 RSA bytes, then a box of 12 leading bytes, the 100 message bytes and a 16-byte tag.
  ASSERT_EQ(sealed->size(), 256u + 12u + 100u + 16u);
  const Bytes block = rsa.decrypt(ByteView(*sealed).first(256));
  // The 24-byte RSA block holds 6 fixed bytes, the box length big-endian at bytes 6 and 7, and the
  // 16-byte key from byte 8.
  ASSERT_EQ(block.size(), 24u);
  EXPECT_EQ(Converter::bytesToHex(ByteView(block).first(6)), "2b2d2a2f0002");
  const std::uint16_t boxLength = byte_order::loadBigEndian16(ByteView(block).subspan(6).first<2>());
  EXPECT_EQ(boxLength, 128);
  const Result<Bytes> opened =
      DataSymmetricKeyUtil::open(ByteView(block).subspan(8), ByteView(*sealed).subspan(256, boxLength));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, message);
}

TEST_F(SealForPublicKey, PaddingStaysWithinTheStoredMtu) {
  const Bytes message(100);
  // The maximum follows the stored MTU minus 36: 500 gives 464 and 420 gives 384. Zero, negative
  // or absent MTU falls back to 1364, and very large values are capped at 65499.
  for (const auto& [stored, maxLength] : {std::pair<std::int64_t, std::size_t>{0, 1364}, {-5, 1364}, {500, 464},
                                          {420, 384}, {1000000, 65499}}) {
    const FixedMtu mtu(stored);
    for (int i = 0; i < 20; ++i) {
      const Result<Bytes> sealed = PacketDataAsymmetricKeyUtil::sealForPublicKey(key, message, true, &mtu);
      ASSERT_TRUE(sealed.ok());
      // Padding adds at least one byte beyond the 384 unpadded bytes, except when the cap is 384
      // itself.
      const std::size_t minLength = maxLength > 384 ? 385 : 384;
      EXPECT_GE(sealed->size(), minLength) << stored;
      EXPECT_LE(sealed->size(), maxLength) << stored;
    }
  }
  const Result<Bytes> unset = PacketDataAsymmetricKeyUtil::sealForPublicKey(key, message, true);
  ASSERT_TRUE(unset.ok());
  EXPECT_GE(unset->size(), 385u);
  EXPECT_LE(unset->size(), 1364u);
}

TEST_F(SealForPublicKey, KeyWithoutRsaHandleIsAnError) {
  const PublicKey broken(Bytes{1, 2, 3});
  EXPECT_EQ(PacketDataAsymmetricKeyUtil::sealForPublicKey(broken, Bytes(10), true).error(),
            make_error_code(CryptoErrc::missingRsaPublicKey));
}

}  // namespace
}  // namespace velun

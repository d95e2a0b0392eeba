/*
 * Checks the reference relay's handshake datagram helpers. It opens a client's first message,
 * which is an RSA-encrypted key block followed by an AES box, and rejects malformed ones with
 * specific error codes. It also builds the two-byte handshake header, splits an exit server hello
 * into sealed fragments, and seals the entry server hello. The fixture loads the entry relay's key
 * pair from the test PKI. message1 adds a header to a body, and craftedBody builds bodies around
 * hand-made key blocks so that each rejection path can be reached directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"
#include "reference/relay/core/relay_error.hpp"
#include "test_pki.hpp"

namespace velun::reference {
namespace {

using velun::testing::TestPki;

class HandshakeDatagrams : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(TestPki::directory().empty()); }

  RsaPrivateKey entryKey = RsaPrivateKey::fromPem(TestPki::readText("entry-relay.key")).value();
  PublicKey entryPublic{TestPki::readBytes("entry-relay.pub.der")};

  // Bit 0 of the default first byte 0x03 marks the body as encrypted. The "body not encrypted"
  // case passes 0x02, which clears only that bit.
  Bytes message1(ByteView body, std::uint8_t flags0 = 0x03) {
    Bytes m{flags0, 0x10};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }

  // An RSA block of our own making, then a box under its key.
  Bytes craftedBody(Bytes block, ByteView boxKey, ByteView json) {
    // The RSA block comes first, so the box starts right after the 256-byte modulus-sized block.
    // Each box gets a fresh 12-byte nonce.
    Bytes body = entryPublic.encrypt(block).value();
    const Bytes box = DataSymmetricKeyUtil::seal(boxKey, json, SecureRandom::randomBytes(12)).value();
    body.insert(body.end(), box.begin(), box.end());
    return body;
  }
};

TEST_F(HandshakeDatagrams, KeyOfTheTestPkiMatchesTheConnectorKey) {
  EXPECT_EQ(entryKey.publicKeyDer(), TestPki::readBytes("entry-relay.pub.der"));
  // A 256-byte modulus is what the "no room for a box" case below measures its cut against.
  EXPECT_EQ(entryKey.modulusLength(), 256u);
}

TEST_F(HandshakeDatagrams, OpensWhatTheClientSeals) {
  const Bytes json = toBytes(R"({"d":1,"c":0})");
  // Both padding choices of the client's seal must open to the same JSON.
  for (bool pad : {false, true}) {
    const Bytes body = PacketDataAsymmetricKeyUtil::sealForPublicKey(entryPublic, json, pad).value();
    EXPECT_EQ(openClientHelloDatagram(entryKey, message1(body)).value(), json) << "pad " << pad;
  }
}

TEST_F(HandshakeDatagrams, RefusesMalformedFirstMessages) {
  const Bytes json = toBytes(R"({"d":1})");
  const Bytes body = PacketDataAsymmetricKeyUtil::sealForPublicKey(entryPublic, json, false).value();
  const Bytes k = SecureRandom::randomBytes(16);
  // The key block is laid out as the first six bytes of BLOCK_MAGIC, a big-endian box length at
  // offsets 6 and 7, and then the 16-byte key. The length is the plaintext plus a 12-byte nonce
  // and a 16-byte tag. For {"d":1} that is 7 + 28 = 35.
  Bytes goodBlock(PacketDataAsymmetricKeyUtil::BLOCK_MAGIC, PacketDataAsymmetricKeyUtil::BLOCK_MAGIC + 6);
  goodBlock.resize(8);
  byte_order::storeBigEndian16(MutableByteView(goodBlock).subspan<6, 2>(), static_cast<std::uint16_t>(json.size() + 28));
  goodBlock.insert(goodBlock.end(), k.begin(), k.end());
  Bytes badMagic = goodBlock;
  badMagic[0] = '*';
  Bytes longBox = goodBlock;
  // This length claims one byte more than the box actually appended, which is 36 against 35.
  byte_order::storeBigEndian16(MutableByteView(longBox).subspan<6, 2>(), static_cast<std::uint16_t>(json.size() + 29));
  Bytes tinyBox = goodBlock;
  // 27 is one byte short of the 28 that a nonce and tag need around even an empty plaintext.
  byte_order::storeBigEndian16(MutableByteView(tinyBox).subspan<6, 2>(), 27);
  // Dropping the last key byte leaves a 21-byte block, which must fail as a bad key block rather
  // than at the box.
  Bytes shortBlock(goodBlock.begin(), goodBlock.end() - 1);
  Bytes flippedRsa = body;
  // Byte 100 lies inside the 256-byte RSA block, so RSA decryption fails. Flipping the last byte
  // instead damages the box's tag.
  flippedRsa[100] ^= 0x01;
  Bytes flippedBox = body;
  flippedBox.back() ^= 0x01;
  // This body is sealed for the exit relay's key, so the entry key cannot open its RSA block.
  const PublicKey otherKey(TestPki::certificate("exit-relay").rsaPublicKey()->publicKeyData());

  // The "no room for a box" case keeps 256 + 27 bytes of body, one byte fewer than the RSA block
  // plus the smallest possible box.
  const struct {
    const char* name;
    Bytes datagram;
    RelayErrc error;
  } cases[] = {
      {"empty", {}, RelayErrc::datagramTooShort},
      {"header only", {0x01, 0x02}, RelayErrc::datagramTooShort},
      {"no room for a box", message1(ByteView(body).first(256 + 27)), RelayErrc::datagramTooShort},
      {"body not encrypted", message1(body, 0x02), RelayErrc::bodyNotEncrypted},
      {"RSA block flipped", message1(flippedRsa), RelayErrc::rsaDecryptionFailed},
      {"another relay's key",
       message1(PacketDataAsymmetricKeyUtil::sealForPublicKey(otherKey, json, false).value()),
       RelayErrc::rsaDecryptionFailed},
      {"block magic", message1(craftedBody(badMagic, k, json)), RelayErrc::badKeyBlock},
      {"block too short", message1(craftedBody(shortBlock, k, json)), RelayErrc::badKeyBlock},
      {"box longer than datagram", message1(craftedBody(longBox, k, json)), RelayErrc::boxLengthMismatch},
      {"box shorter than nonce and tag", message1(craftedBody(tinyBox, k, json)), RelayErrc::boxLengthMismatch},
  };
  for (const auto& c : cases) {
    const Result<Bytes> opened = openClientHelloDatagram(entryKey, c.datagram);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), make_error_code(c.error)) << c.name;
  }
  // A damaged tag only has to fail. No particular error code is required.
  EXPECT_FALSE(openClientHelloDatagram(entryKey, message1(flippedBox)).ok());
  // The same crafted path opens when the block is left intact, so each refusal above comes from
  // its one altered field.
  EXPECT_TRUE(openClientHelloDatagram(entryKey, message1(craftedBody(goodBlock, k, json))).ok());
}

TEST(HandshakeHeader, FlagsInBitZeroBitSevenClearBytesDiffer) {
  // Using i % 2 and i % 3 walks through all four flag pairs many times, so the bit-7 and
  // bytes-differ checks see many generated headers.
  for (int i = 0; i < 500; ++i) {
    const bool flagA = i % 2 == 0;
    const bool flagB = i % 3 == 0;
    const auto h = makeHandshakeHeader(flagA, flagB);
    EXPECT_EQ((h[0] & 1) != 0, flagA);
    EXPECT_EQ((h[1] & 1) != 0, flagB);
    EXPECT_EQ(h[0] & 0x80, 0);
    EXPECT_EQ(h[1] & 0x80, 0);
    EXPECT_NE(h[0], h[1]);
  }
}

TEST(ServerHelloFragments, JoinToTheHelloAndNeverLookLikeRepeats) {
  const Bytes key = SecureRandom::randomBytes(16);
  for (std::size_t length : {2u, 3u, 4u, 101u, 1000u, 1001u}) {
    const Bytes json = SecureRandom::randomBytes(length);
    // Every message 2 length a fragment could take, to make the split move away from it.
    for (std::size_t m2 = 28; m2 < length + 31; m2 += (length > 100 ? 97 : 1)) {
      const auto fragments = sealServerHelloFragments(key, json, m2).value();
      Bytes joined;
      for (const Bytes& f : fragments) {
        // A fragment with the length of message 2 could be taken for a repeat of it, so no
        // fragment may have that size.
        EXPECT_NE(f.size(), m2) << length;
        const Bytes plain = DataSymmetricKeyUtil::open(key, f).value();
        // Each opened fragment ends in one extra byte, which is dropped before joining.
        joined.insert(joined.end(), plain.begin(), plain.end() - 1);
      }
      EXPECT_EQ(joined, json);
      // The two fragments must also differ in their final sealed byte.
      EXPECT_NE(fragments[0].back(), fragments[1].back());
    }
  }
}

TEST(ServerHelloFragments, EntryServerHelloIsTheClientKeysCombinedForm) {
  const Bytes key = SecureRandom::randomBytes(16);
  const Bytes json = toBytes(R"({"rc":0})");
  const Bytes message = sealEntryServerHello(key, json).value();
  // The expected size is 2 header bytes, a 12-byte nonce, the plaintext and a 16-byte tag. For the
  // 8-byte {"rc":0} that is 38 bytes.
  ASSERT_EQ(message.size(), 2 + 12 + json.size() + 16);
  EXPECT_EQ(message[0] & 1, 1);
  EXPECT_EQ(DataSymmetricKeyUtil::open(key, ByteView(message).subspan(2)).value(), json);
}

}  // namespace
}  // namespace velun::reference

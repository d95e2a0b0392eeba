/*
 * Tests key-pair generation, shared-secret agreement and session-key derivation in ECDHKeyUtil,
 * and RSA encryption, signature checks and equality in PublicKey. A generated public key carries a
 * fixed prefix before the raw point. The point() helper strips that prefix before any key is
 * passed as the peer to computeSharedSecret or generateVelunSessionKey. Malformed keys must fail
 * with specific CryptoErrc codes rather than yield bytes. RSA cases use an RsaTestKey, whose
 * decrypt and signSha256 supply the private-key side.
 */
#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/converter.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/public_key.hpp"
#include "rsa_test_key.hpp"

namespace velun {
namespace {

// The peer functions take the bare point, so the exported form must lose its
// PUBLIC_KEY_PREFIX_LENGTH bytes first; passing the full form is one of the refused cases below.
Bytes point(const ECKeyPair& pair) {
  return Bytes(pair.publicKey.begin() + ECDHKeyUtil::PUBLIC_KEY_PREFIX_LENGTH, pair.publicKey.end());
}

TEST(ECDHKeyUtil, ExportedFormsHaveTheWireLayout) {
  const Result<ECKeyPair> pair = ECDHKeyUtil::generateECKey();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  // 120 bytes splits into a 23-byte fixed prefix and a 97-byte uncompressed point, whose leading
  // 0x04 is checked at index 23.
  ASSERT_EQ(pair->publicKey.size(), 120u);
  EXPECT_EQ(Converter::bytesToHex(ByteView(pair->publicKey).first(23)),
            "3076301006072a8648ce3d020106052b81040022036200");
  EXPECT_EQ(pair->publicKey[23], 0x04);
  // 145 bytes is the 97-byte point followed by 48 scalar bytes, the range the zero and 0xFF cases
  // below overwrite.
  ASSERT_EQ(pair->privateKey.size(), 145u);
  EXPECT_EQ(pair->privateKey[0], 0x04);
  // The private form repeats the public point before the scalar.
  EXPECT_EQ(Bytes(pair->privateKey.begin(), pair->privateKey.begin() + 97), point(*pair));
}

TEST(ECDHKeyUtil, BothSidesAgreeOnTheSharedSecretAndSessionKey) {
  const ECKeyPair a = *ECDHKeyUtil::generateECKey();
  const ECKeyPair b = *ECDHKeyUtil::generateECKey();
  const Result<Bytes> ab = ECDHKeyUtil::computeSharedSecret(a.privateKey, point(b));
  const Result<Bytes> ba = ECDHKeyUtil::computeSharedSecret(b.privateKey, point(a));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ab->size(), 48u);
  // Each side combines its own scalar with the other's point, so both must reach the same 48
  // bytes.
  EXPECT_EQ(*ab, *ba);

  // Both sides pass the randoms in the same server-then-client order; the PRF tests show that
  // swapping them changes every derived value.
  const Bytes serverRandom(32, 1), clientRandom(32, 2);
  const auto client = ECDHKeyUtil::generateVelunSessionKey(a.privateKey, point(b), serverRandom, clientRandom);
  const auto relay = ECDHKeyUtil::generateVelunSessionKey(b.privateKey, point(a), serverRandom, clientRandom);
  ASSERT_TRUE(client.ok() && relay.ok());
  EXPECT_EQ(*client, *relay);
}

TEST(ECDHKeyUtil, RefusesMalformedKeysWithErrors) {
  const ECKeyPair a = *ECDHKeyUtil::generateECKey();
  const ECKeyPair b = *ECDHKeyUtil::generateECKey();
  // Flipping one bit inside the coordinates moves the point off the curve, and a leading 0x02
  // claims a compressed encoding, which is not accepted either.
  Bytes offCurve = point(b);
  offCurve[50] ^= 0x01;
  Bytes compressed = point(b);
  compressed[0] = 0x02;
  Bytes mismatchedPrivate = a.privateKey;  // b's point with a's scalar
  // Only the first 97 bytes, the stored point, are replaced; the scalar from byte 97 on stays a's.
  std::copy(b.privateKey.begin(), b.privateKey.begin() + 97, mismatchedPrivate.begin());

  struct Case {
    const char* name;
    Bytes privateKey;
    Bytes peer;
    CryptoErrc expected;
  } cases[] = {
      {"peer with the 23-byte prefix still attached", a.privateKey, b.publicKey, CryptoErrc::invalidPeerPublicKey},
      {"peer point off the curve", a.privateKey, offCurve, CryptoErrc::invalidPeerPublicKey},
      {"compressed peer point", a.privateKey, compressed, CryptoErrc::invalidPeerPublicKey},
      {"empty peer", a.privateKey, {}, CryptoErrc::invalidPeerPublicKey},
      {"short private key", Bytes(a.privateKey.begin(), a.privateKey.end() - 1), point(b), CryptoErrc::invalidPrivateKey},
      {"zero scalar", [&] { Bytes k = a.privateKey; std::fill(k.begin() + 97, k.end(), 0); return k; }(), point(b),
       CryptoErrc::invalidPrivateKey},
      {"scalar above the group order", [&] { Bytes k = a.privateKey; std::fill(k.begin() + 97, k.end(), 0xFF); return k; }(),
       point(b), CryptoErrc::invalidPrivateKey},
  };
  // The point stored beside an own scalar is not consulted: only the scalar agrees.
  EXPECT_EQ(*ECDHKeyUtil::computeSharedSecret(mismatchedPrivate, point(b)),
            *ECDHKeyUtil::computeSharedSecret(a.privateKey, point(b)));
  // Each case must fail in both entry points: computeSharedSecret with the exact code, and
  // generateVelunSessionKey at least not ok, since it takes the same keys.
  for (const auto& c : cases) {
    const Result<Bytes> secret = ECDHKeyUtil::computeSharedSecret(c.privateKey, c.peer);
    EXPECT_EQ(secret.error(), make_error_code(c.expected)) << c.name;
    const auto key = ECDHKeyUtil::generateVelunSessionKey(c.privateKey, c.peer, Bytes(32), Bytes(32));
    EXPECT_FALSE(key.ok()) << c.name;
  }
}

TEST(PublicKey, EncryptsWithRandomPkcs1Padding) {
  const testing::RsaTestKey rsa;
  const PublicKey key(rsa.publicDer);
  ASSERT_TRUE(key.hasKey());
  EXPECT_EQ(key.publicKeyData(), rsa.publicDer);
  const Bytes message(24, 0x42);
  const Result<Bytes> first = key.encrypt(message);
  const Result<Bytes> second = key.encrypt(message);
  ASSERT_TRUE(first.ok() && second.ok());
  // The test key's 256-byte modulus makes every ciphertext 256 bytes; PKCS#1 v1.5 padding needs 11
  // of them, which leaves the 245-byte message limit checked below.
  EXPECT_EQ(first->size(), 256u);
  // Random padding makes two encryptions of one message differ, while both still decrypt to it.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(rsa.decrypt(*first), message);
  EXPECT_FALSE(key.encrypt(Bytes(246)).ok());  // more than 245 bytes cannot be padded
}

TEST(PublicKey, RejectedBytesGiveAnEmptyKeyAndErrors) {
  const testing::RsaTestKey rsa;
  const testing::RsaTestKey weak(1024);
  Bytes trailing = rsa.publicDer;
  trailing.push_back(0);
  // Refused inputs: empty, ten 0x30 bytes, a well-formed 1024-bit key, a valid key with one
  // trailing byte, and a valid key cut by one byte.
  const Bytes cases[] = {{}, Bytes(10, 0x30), weak.publicDer, trailing,
                         Bytes(rsa.publicDer.begin(), rsa.publicDer.end() - 1)};
  for (const Bytes& bytes : cases) {
    const PublicKey key(bytes);
    EXPECT_FALSE(key.hasKey()) << Converter::bytesToHex(bytes);
    // A key built from refused bytes fails encryption with missingRsaPublicKey and reports every
    // signature as invalid.
    EXPECT_EQ(key.encrypt(Bytes(24)).error(), make_error_code(CryptoErrc::missingRsaPublicKey));
    EXPECT_FALSE(key.verifySha256(Bytes(3), Bytes(256)));
  }
}

TEST(PublicKey, VerifiesSha256Signatures) {
  const testing::RsaTestKey rsa;
  const PublicKey key(rsa.publicDer);
  const Bytes message = toBytes("signed data");
  Bytes signature = rsa.signSha256(message);
  EXPECT_TRUE(key.verifySha256(message, signature));
  EXPECT_FALSE(key.verifySha256(toBytes("signed datA"), signature));
  // One flipped signature bit must fail just as one changed letter of the message does.
  signature[10] ^= 1;
  EXPECT_FALSE(key.verifySha256(message, signature));
}

TEST(PublicKey, EqualityAndHashFollowTheBytes) {
  const testing::RsaTestKey rsa;
  // c holds three bytes that are no key, yet it can still be built and compared; equality and
  // std::hash follow the stored bytes.
  const PublicKey a(rsa.publicDer), b(rsa.publicDer), c(Bytes{1, 2, 3});
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(std::hash<PublicKey>{}(a), std::hash<PublicKey>{}(b));
}

}  // namespace
}  // namespace velun

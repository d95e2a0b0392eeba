/*
 * Tests PRF::compute, the TLS 1.2 SHA-256 pseudo-random function, together with hmacSha256 and
 * ECDHKeyUtil::expandSessionKey. The derivation is rebuilt step by step. A 48-byte master secret
 * comes from the shared secret with server-then-client randoms. Each key is then expanded from the
 * master, with the previous key appended to the seed.
 */
#include <gtest/gtest.h>

#include "core/crypto/converter.hpp"
#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/prf.hpp"

namespace velun {
namespace {

// Turns hex text into bytes for the vectors below.
Bytes hex(std::string_view text) { return Converter::hexToUInt8s(text); }

// The published TLS 1.2 PRF (SHA-256) test vector.
TEST(PRF, MatchesPublishedSha256Vector) {
  const Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  const Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  const Bytes expected = hex(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af"
      "0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701"
      "87347b66");
  EXPECT_EQ(PRF::compute(secret, toBytes("test label"), seed, 100), expected);
}

TEST(PRF, LengthsCutTheBlockStream) {
  const Bytes secret = hex("00112233");
  const Bytes seed = hex("aabb");
  const Bytes label = toBytes("key expansion");
  const Bytes full = PRF::compute(secret, label, seed, 64);
  ASSERT_EQ(full.size(), 64u);
  // A length of zero or below yields no bytes. A shorter request is a prefix of a longer one,
  // since all output is cut from one block stream.
  EXPECT_TRUE(PRF::compute(secret, label, seed, 0).empty());
  EXPECT_TRUE(PRF::compute(secret, label, seed, -3).empty());
  EXPECT_EQ(PRF::compute(secret, label, seed, 16), Bytes(full.begin(), full.begin() + 16));
  EXPECT_EQ(PRF::compute(secret, label, seed, 48), Bytes(full.begin(), full.begin() + 48));
}

TEST(HmacSha256, MatchesRfc4231Case2) {
  EXPECT_EQ(hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

class SessionKeyDerivation : public ::testing::Test {
 protected:
  Bytes secret = hex("01027fddb50c4d82be28edbd0f3b604d582d643e4287a7ff927b2b0ffb584d7d3a6952d3993eddb9494b7b05b2d3c946");
  Bytes serverRandom = Bytes(32, 0x5A);
  Bytes clientRandom = Bytes(32, 0xC3);
};

TEST_F(SessionKeyDerivation, ChainsEachKeyOnThePreviousOne) {
  const VelunSessionKey key = ECDHKeyUtil::expandSessionKey(secret, serverRandom, clientRandom);
  // The master-secret seed is server random then client random; the key-expansion seed reverses
  // the order.
  const Bytes master = PRF::compute(secret, toBytes("master secret"), concat(serverRandom, clientRandom), 48);
  const Bytes seed = concat(clientRandom, serverRandom);
  const Bytes k1 = PRF::compute(master, toBytes("key expansion"), seed, 16);
  // Each later key appends the previous key to the seed, so a change in one key changes every key
  // after it.
  const Bytes k2 = PRF::compute(master, toBytes("key expansion"), concat(seed, k1), 16);
  const Bytes k3 = PRF::compute(master, toBytes("key expansion"), concat(seed, k2), 16);
  EXPECT_EQ(key.clientWriteMacKey, k1);
  EXPECT_EQ(key.serverWriteMacKey, k2);
  EXPECT_EQ(key.clientWriteEncryptionKey, k3);

  // The chain is not one long expansion cut in six.
  const Bytes single = PRF::compute(master, toBytes("key expansion"), seed, 96);
  EXPECT_EQ(*key.clientWriteMacKey, Bytes(single.begin(), single.begin() + 16));
  EXPECT_NE(*key.serverWriteMacKey, Bytes(single.begin() + 16, single.begin() + 32));
  EXPECT_NE(key.clientWriteEncryptionKey, Bytes(single.begin() + 32, single.begin() + 48));
  EXPECT_NE(key.serverWriteEncryptionKey, Bytes(single.begin() + 48, single.begin() + 64));
}

TEST_F(SessionKeyDerivation, SwappingTheRandomsChangesEveryValue) {
  const VelunSessionKey a = ECDHKeyUtil::expandSessionKey(secret, serverRandom, clientRandom);
  const VelunSessionKey b = ECDHKeyUtil::expandSessionKey(secret, clientRandom, serverRandom);
  EXPECT_NE(a.clientWriteMacKey, b.clientWriteMacKey);
  EXPECT_NE(a.serverWriteMacKey, b.serverWriteMacKey);
  EXPECT_NE(a.clientWriteEncryptionKey, b.clientWriteEncryptionKey);
  EXPECT_NE(a.serverWriteEncryptionKey, b.serverWriteEncryptionKey);
  EXPECT_NE(a.clientWriteIv, b.clientWriteIv);
  EXPECT_NE(a.serverWriteIv, b.serverWriteIv);
  // Both encryption keys are 16 bytes.
  for (const auto* v : {&a.clientWriteEncryptionKey, &a.serverWriteEncryptionKey}) EXPECT_EQ(v->size(), 16u);
}

}  // namespace
}  // namespace velun

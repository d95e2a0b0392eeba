#include <gtest/gtest.h>

#include "core/crypto/crypto_error.hpp"
#include "core/crypto/obfuscator.hpp"
#include "core/crypto/secure_random.hpp"
#include "rsa_test_key.hpp"

namespace velun {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The noise in bytes 16 to 31 cannot be restored, so the expected unmasked packet has those bytes
// zeroed.
Bytes withZeroedNoise(Bytes packet) {
  std::fill(packet.begin() + 16, packet.begin() + 32, std::uint8_t{0});
  return packet;
}

TEST(Obfuscator, SecretIsCutHundredBytesBeforeTheEndOfTheKey) {
  const testing::RsaTestKey rsa;
  const auto obfuscator = Obfuscator::create(rsa.publicDer);
  ASSERT_TRUE(obfuscator.has_value());
  const Bytes& key = rsa.publicDer;
  // For a key of length n the secret is bytes n-100 up to n-68, 32 bytes; a key shorter than 100
  // bytes is refused.
  EXPECT_EQ(obfuscator->secretBytes(), Bytes(key.end() - 100, key.end() - 68));
}

TEST(Obfuscator, SaltStartsFromSecondsSince2001) {
  const Bytes key(270, 1);
  const system_clock::time_point reference{seconds(978307200)};
  EXPECT_EQ(Obfuscator::create(key, reference)->salt(), 0);
  // The salt is the low byte of the seconds elapsed since the reference: 0x1234 seconds gives
  // 0x34.
  EXPECT_EQ(Obfuscator::create(key, reference + seconds(0x1234))->salt(), 0x34);
}

TEST(Obfuscator, RoundTripRestoresHeaderBytesAndZeroesTheNoise) {
  const testing::RsaTestKey rsa;
  auto sender = *Obfuscator::create(rsa.publicDer);
  // The receiver's time differs from the sender's, so a matching salt is not needed to unmask.
  const auto receiver = *Obfuscator::create(rsa.publicDer, system_clock::time_point{});
  for (const std::size_t length : {64u, 65u, 100u, 1500u}) {
    for (int round = 0; round < 20; ++round) {
      const Bytes packet = SecureRandom::randomBytes(length);
      const Result<Bytes> masked = sender.obfuscateHeader(packet);
      ASSERT_TRUE(masked.ok());
      ASSERT_EQ(masked->size(), length);
      EXPECT_EQ(Bytes(masked->begin() + 32, masked->end()), Bytes(packet.begin() + 32, packet.end()));
      const Result<Bytes> unmasked = receiver.deobfuscateHeader(*masked);
      ASSERT_TRUE(unmasked.ok());
      EXPECT_EQ(*unmasked, withZeroedNoise(packet));
    }
  }
}

TEST(Obfuscator, TwoMaskingsOfOnePacketDifferOnlyInTheNoise) {
  Bytes key(256);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  auto obfuscator = *Obfuscator::create(key, system_clock::time_point{seconds(978307200 + 3)});
  Bytes packet(64);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes first = *obfuscator.obfuscateHeader(packet);
  const Bytes second = *obfuscator.obfuscateHeader(packet);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
  EXPECT_NE(Bytes(first.begin() + 16, first.begin() + 32), Bytes(second.begin() + 16, second.begin() + 32));
}

// A zero secret and a zero body give a zero mask, so bytes 0 to 15 pass through unchanged, showing
// that no other input enters their mask.
TEST(Obfuscator, ZeroSecretAndZeroBodyLeaveTheFirstSixteenBytes) {
  auto obfuscator = *Obfuscator::create(Bytes(100, 0));
  Bytes packet(64, 0);
  for (std::size_t i = 0; i < 32; ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes masked = *obfuscator.obfuscateHeader(packet);
  EXPECT_EQ(Bytes(masked.begin(), masked.begin() + 16), Bytes(packet.begin(), packet.begin() + 16));
}

TEST(Obfuscator, FirstBodyByteChoosesTheSecretOffset) {
  Bytes key(100, 0);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);  // S[i] = i + 1
  auto obfuscator = *Obfuscator::create(key);
  Bytes packet(64, 0);
  packet[32] = 5;  // k = 5: header byte 0 is masked with S[5] ^ P[32]
  const Bytes masked = *obfuscator.obfuscateHeader(packet);
  // k = P[32] mod 32; with the rest zero, byte 1 comes out as S[6] = 7, the secret byte after
  // S[5].
  EXPECT_EQ(masked[0], 6 ^ 5);
  EXPECT_EQ(masked[1], 7);
  packet[32] = 37;  // 37 mod 32 = 5 again
  EXPECT_EQ((*obfuscator.obfuscateHeader(packet))[1], 7);
  packet[32] = 6;
  EXPECT_EQ((*obfuscator.obfuscateHeader(packet))[1], 8);
}

TEST(Obfuscator, ShortInputsAreRefused) {
  EXPECT_FALSE(Obfuscator::create(Bytes(99)).has_value());
  auto obfuscator = *Obfuscator::create(Bytes(100, 3));
  EXPECT_EQ(obfuscator.obfuscateHeader(Bytes(63)).error(), make_error_code(CryptoErrc::packetTooShort));
  EXPECT_EQ(obfuscator.deobfuscateHeader(Bytes(47)).error(), make_error_code(CryptoErrc::packetTooShort));
  EXPECT_TRUE(obfuscator.deobfuscateHeader(Bytes(48)).ok());
}

}  // namespace
}  // namespace velun

/*
 * Pins down the small conversion and randomness primitives the crypto code builds on: how bytes
 * map to hex, base64, signed bytes and fixed-width values, how bad input is refused rather than
 * partly accepted, and how the random source and the counter behave at their limits. Raw protocol
 * numbers and the header are also checked on their way into typed values. Most tests are tables of
 * input against expected output, so a new edge case is one more row.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "core/crypto/atomic_integer.hpp"
#include "core/crypto/base64.hpp"
#include "core/crypto/byte_helper.hpp"
#include "core/crypto/converter.hpp"
#include "core/crypto/crypto_constant.hpp"
#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "support/failing_random.hpp"

namespace velun {
namespace {

TEST(Converter, BytesToHexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(Converter::bytesToHex(SignedBytes{-1, 0, 16}), "ff0010");
  EXPECT_EQ(Converter::bytesToHex(SignedBytes{-1, 0, 16}, 7), "ff0010");
  EXPECT_EQ(Converter::bytesToHex(SignedBytes{}), "");
}

struct HexCase {
  const char* text;
  Bytes bytes;
};

// Hex is read in pairs from the left, a lone final character is dropped, and any bad pair empties
// the whole result; both the unsigned parser and the signed one followed by conversion must agree
// on every row.
TEST(Converter, HexParsingTable) {
  const HexCase cases[] = {
      {"FF01", {0xFF, 0x01}},
      {"ff01", {0xFF, 0x01}},
      {"f", {}},
      {"", {}},
      {"abc", {0xAB}},     // a trailing odd character is ignored
      {"zz01", {}},        // a pair that is not hexadecimal refuses the whole text
      {"01 2", {}},
      {"0g", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Converter::hexToUInt8s(c.text), c.bytes) << c.text;
    EXPECT_EQ(ByteHelper::toUInt8Array(Converter::hexToBytes(c.text)), c.bytes) << c.text;
  }
  EXPECT_EQ(Converter::hexToBytes("FF01"), (SignedBytes{-1, 1}));
  // 0xAB is 171, which as a signed byte is 171 minus 256, or -85.
  EXPECT_EQ(Converter::hexToBytes("abc"), (SignedBytes{-85}));
  EXPECT_FALSE(Converter::parseHex("zz").has_value());
  // parseHex tells empty valid text, which holds an empty value, apart from invalid text, which
  // holds nothing; hexToUInt8s returns empty for both.
  EXPECT_TRUE(Converter::parseHex("").has_value());
}

TEST(ByteHelper, ConversionsKeepBitPatterns) {
  // 0x80 maps to -128 and 0xFF to -1; the bit patterns stay the same in both directions.
  const Bytes data{0x00, 0x7F, 0x80, 0xFF};
  const SignedBytes signedBytes{0, 127, -128, -1};
  EXPECT_EQ(ByteHelper::dataToBytes(data), signedBytes);
  EXPECT_EQ(ByteHelper::bytesToData(signedBytes), data);
  EXPECT_EQ(ByteHelper::toInt8Array(data), signedBytes);
  EXPECT_EQ(ByteHelper::toUInt8Array(signedBytes), data);
  EXPECT_TRUE(ByteHelper::dataToBytes({}).empty());
}

TEST(ByteHelper, FixedWidthValuesUseHostOrderAndInt16ReadsNetworkOrder) {
  // An int32 of 1 coming out as 01 00 00 00 is little-endian host order, so these expectations
  // hold only on a little-endian host.
  EXPECT_EQ(ByteHelper::toData(std::int32_t{1}), (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ByteHelper::toByteArray(std::int16_t{-2}), (SignedBytes{-2, -1}));
  // convertToInt16 reads big-endian: 0x01 0x02 gives 0x0102, which is 258, and 0xFF 0xFE gives
  // 0xFFFE, which is -2 as a signed value.
  EXPECT_EQ(ByteHelper::convertToInt16(Bytes{0x01, 0x02}), 258);
  EXPECT_EQ(ByteHelper::convertToInt16(Bytes{0xFF, 0xFE}), -2);
  EXPECT_EQ(ByteHelper::convertToInt16(Bytes{0x01, 0x02, 0x03}), 258);  // warns, reads the first two
  EXPECT_FALSE(ByteHelper::convertToInt16(Bytes{0x01}).has_value());
  EXPECT_EQ(ByteHelper::convertToDouble(ByteHelper::toData(1.5)), 1.5);
  // Seven bytes is one short of a double, so nothing is returned.
  EXPECT_FALSE(ByteHelper::convertToDouble(Bytes(7)).has_value());
}

TEST(SecureRandom, CountsAndBounds) {
  EXPECT_TRUE(SecureRandom::generateRandomBytes(0).empty());
  EXPECT_EQ(SecureRandom::generateRandomBytes(33).size(), 33u);
  EXPECT_NE(SecureRandom::randomBytes(32), SecureRandom::randomBytes(32));
  std::set<std::int64_t> seen;
  // 2000 draws below 64 should hit more than 60 of the 64 values; missing four or more by chance
  // is vanishingly unlikely, so a failure points to a skewed generator.
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t v = SecureRandom::generateRandomInt(64);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 64);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 60u);
  // A bound of 1, 0 or a negative number always gives 0.
  EXPECT_EQ(SecureRandom::generateRandomInt(1), 0);
  EXPECT_EQ(SecureRandom::generateRandomInt(0), 0);
  EXPECT_EQ(SecureRandom::generateRandomInt(-5), 0);
}

// No key, nonce or identifier may come from a generator that failed: every way in
// throws, key pairs are refused, and nothing of the failure lingers once it is over.
TEST(SecureRandom, GeneratorFailureIsAnErrorNeverZeros) {
  {
    // The failing generator is in effect only while this object lives; the closing brace of the
    // block ends it, and the checks after the block expect normal output again.
    const testing::FailingRandomGenerator failing;
    Bytes buffer(16, 0xAA);
    EXPECT_THROW(SecureRandom::fill(buffer), RandomnessFailure);
    // On failure fill zeroes the buffer instead of leaving its previous contents in place.
    EXPECT_EQ(buffer, Bytes(16, 0x00)) << "what was there is wiped, not left for reuse";
    EXPECT_THROW(SecureRandom::randomBytes(16), RandomnessFailure);
    EXPECT_THROW(SecureRandom::generateRandomBytes(12), RandomnessFailure);
    EXPECT_THROW(SecureRandom::generateRandomInt(1000), RandomnessFailure);
    // A request for zero bytes never touches the generator, so it still succeeds.
    EXPECT_TRUE(SecureRandom::randomBytes(0).empty()) << "nothing asked, nothing to fail";
    EXPECT_FALSE(ECDHKeyUtil::generateECKey().ok());
  }
  EXPECT_NE(SecureRandom::randomBytes(16), Bytes(16, 0x00));
  EXPECT_TRUE(ECDHKeyUtil::generateECKey().ok());
}

TEST(AtomicInteger, TwoThreadsNeverShareANumber) {
  AtomicInteger counter;
  std::vector<std::int32_t> a, b;
  // Two threads take 1000 numbers each; the set must come to exactly 2000 distinct values from 1
  // to 2000, with no duplicates and no gaps.
  auto run = [&counter](std::vector<std::int32_t>& out) {
    for (int i = 0; i < 1000; ++i) out.push_back(*counter.incrementAndGet());
  };
  std::thread t1(run, std::ref(a));
  std::thread t2(run, std::ref(b));
  t1.join();
  t2.join();
  std::set<std::int32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(counter.value(), 2000);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2000);
}

TEST(AtomicInteger, RefusesToWrapAroundWhenExhausted) {
  // Starting one below the maximum, the first increment reaches the maximum; every later one
  // returns empty and leaves the value there instead of wrapping to the minimum.
  AtomicInteger counter(std::numeric_limits<std::int32_t>::max() - 1);
  EXPECT_EQ(counter.incrementAndGet(), std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(counter.incrementAndGet().has_value());
  EXPECT_FALSE(counter.incrementAndGet().has_value());
  EXPECT_EQ(counter.value(), std::numeric_limits<std::int32_t>::max());
}

TEST(AtomicInteger, ProcessCounterIsOneObject) {
  AtomicInteger& counter = packetIdCounter();
  EXPECT_EQ(&counter, &packetIdCounter());
  // The shared counter may already have moved in other tests, so only the step from its current
  // value is checked.
  const std::int32_t before = counter.value();
  EXPECT_EQ(counter.incrementAndGet(), before + 1);
}

TEST(Base64, RoundTripAndStrictDecoding) {
  // Lengths 0 to 9 cover every remainder modulo 3, so every padding form is round-tripped.
  for (std::size_t n = 0; n < 10; ++n) {
    const Bytes bytes = SecureRandom::randomBytes(n);
    const auto decoded = base64::decode(base64::encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << n;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(base64::encode(toBytes("foob")), "Zm9vYg==");
  // Rejected inputs cover short padding, embedded whitespace, data after padding, too much
  // padding, padding in the middle of a group, two encodings joined together, and characters
  // outside the alphabet.
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9vYg=a", "Z===", "Zm=v", "Zm9vYg==Zm9v", "@@@@"}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
}

TEST(CryptoConstant, RawValuesDecodeOnlyWhenListed) {
  using C = CryptoConstant;
  // fromRaw returns a value only for numbers the enum lists; rawValue maps the enum back to the
  // same number.
  EXPECT_EQ(C::fromRaw<C::DataCipherAlgorithm>(11), C::DataCipherAlgorithm::CIPHER_AES_GCM_128);
  EXPECT_FALSE(C::fromRaw<C::DataCipherAlgorithm>(2).has_value());
  EXPECT_EQ(C::fromRaw<C::KeyExchangeAlgorithm>(1), C::KeyExchangeAlgorithm::KEY_EXCHANGE_ECDHE_SECP384R1);
  EXPECT_FALSE(C::fromRaw<C::KeyExchangeAlgorithm>(4).has_value());
  EXPECT_FALSE(C::fromRaw<C::MessageAuthenticationCode>(0).has_value());
  EXPECT_EQ(rawValue(C::DataCipherAlgorithm::CIPHER_AES_GCM_128), 11);
}

}  // namespace
}  // namespace velun

#include "core/crypto/header.hpp"

namespace velun {
namespace {

// Header serialises as an object whose header key holds signed byte values; out-of-range numbers,
// strings, non-integers, a non-array and a wrong key must all throw when read back.
TEST(Header, JsonIsAnArrayOfSignedIntegers) {
  const Header header{{-1, 0, 127, -128}};
  const nlohmann::json json = header;
  EXPECT_EQ(json.dump(), R"({"header":[-1,0,127,-128]})");
  EXPECT_EQ(json.get<Header>(), header);
  for (const char* bad : {R"({"header":[128]})", R"({"header":[-129]})", R"({"header":["a"]})", R"({"header":1})",
                          R"({"head":[]})", R"({"header":[1.5]})"}) {
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<Header>(), nlohmann::json::exception) << bad;
  }
}

}  // namespace
}  // namespace velun

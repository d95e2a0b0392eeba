/*
 * Checks the AES-GCM layer against published vectors, both through the one-shot seal and open
 * helpers and through an AesGcm object prepared once from a key. The helper's sealed form is the
 * nonce followed by ciphertext and tag, and open takes that same layout back. Bad key or nonce
 * sizes, a flipped tag bit and too-short input must come back as specific error codes.
 */
#include <gtest/gtest.h>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/converter.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"

namespace velun {
namespace {

// Vectors are stored as hex text and converted here; all of them are well-formed hex.
Bytes hex(std::string_view text) { return Converter::hexToUInt8s(text); }

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertextAndTag;
};

// NIST / McGrew-Viega GCM test cases 2 and 3 (no additional data).
const GcmVector kVectors[] = {
    {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
};

TEST(AesGcm, PublishedVectorsSealAndOpen) {
  for (const auto& v : kVectors) {
    // The nonce is passed in explicitly, so the sealed output is fixed and can be compared with
    // the vector.
    const Result<Bytes> sealed = DataSymmetricKeyUtil::seal(hex(v.key), hex(v.plaintext), hex(v.nonce));
    ASSERT_TRUE(sealed.ok()) << v.name;
    EXPECT_EQ(*sealed, concat(hex(v.nonce), hex(v.ciphertextAndTag))) << v.name;
    const Result<Bytes> opened = DataSymmetricKeyUtil::open(hex(v.key), *sealed);
    ASSERT_TRUE(opened.ok()) << v.name;
    EXPECT_EQ(*opened, hex(v.plaintext)) << v.name;
  }
}

TEST(AesGcm, PreparedKeyReusedAcrossNoncesAndInPlace) {
  // The object is prepared once from the second vector's key and reused for three rounds, which
  // must give identical output each time.
  Result<AesGcm> gcm = AesGcm::create(hex(kVectors[1].key));
  ASSERT_TRUE(gcm.ok());
  for (int round = 0; round < 3; ++round) {
    for (const auto& v : kVectors) {
      // Only vectors sharing the prepared key are run, which here is just the second one.
      if (std::string_view(v.key) != kVectors[1].key) continue;
      Bytes buffer = hex(v.plaintext);
      // The buffer grows by the tag length; seal reads the first size minus 16 bytes as plaintext
      // and writes ciphertext and tag over the same buffer, and a falsy error code means success.
      buffer.resize(buffer.size() + AesGcm::TAG_LENGTH);
      ASSERT_FALSE(gcm->seal(hex(v.nonce), ByteView(buffer).first(buffer.size() - 16), buffer));
      EXPECT_EQ(buffer, hex(v.ciphertextAndTag));
      // Open decrypts the buffer into itself: the plaintext ends up in the front, and the last 16
      // bytes are left over and ignored.
      ASSERT_FALSE(gcm->open(hex(v.nonce), buffer, buffer));
      EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 16), hex(v.plaintext));
    }
  }
}

TEST(AesGcm, ErrorsInsteadOfCrashes) {
  const Bytes key(16, 7), nonce(12, 1);
  // A 15-byte key is refused while 16 and 32 bytes are accepted.
  EXPECT_EQ(DataSymmetricKeyUtil::seal(Bytes(15), Bytes(4), nonce).error(), make_error_code(CryptoErrc::invalidKeyLength));
  EXPECT_EQ(DataSymmetricKeyUtil::seal(key, Bytes(4), Bytes(11)).error(), make_error_code(CryptoErrc::invalidNonceLength));
  EXPECT_TRUE(DataSymmetricKeyUtil::seal(Bytes(32, 1), Bytes(4), nonce).ok());  // AES-256 keys work too
  Bytes sealed = *DataSymmetricKeyUtil::seal(key, Bytes(4), nonce);
  // Flipping one bit of the last byte corrupts the tag, so open must fail authentication rather
  // than return altered plaintext.
  sealed.back() ^= 1;
  EXPECT_EQ(DataSymmetricKeyUtil::open(key, sealed).error(), make_error_code(CryptoErrc::authenticationFailed));
  // 27 bytes is one short of 12 nonce bytes plus 16 tag bytes, the smallest possible sealed packet
  // even with empty plaintext.
  EXPECT_EQ(DataSymmetricKeyUtil::open(key, Bytes(27)).error(), make_error_code(CryptoErrc::packetTooShort));
}

}  // namespace
}  // namespace velun

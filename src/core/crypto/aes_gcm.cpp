/*
 * Wraps two OpenSSL cipher contexts per key, one set up for encryption and one for decryption, so
 * create() runs the key schedule once and seal() and open() only load a fresh 12-byte nonce before
 * processing a packet. Nonce length, buffer size and int range are checked before any OpenSSL
 * call, and an OpenSSL failure clears the thread's error queue and becomes a CryptoErrc value.
 */
#include "core/crypto/aes_gcm.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "core/crypto/crypto_error.hpp"

namespace velun {
namespace {

// Fetched once per process; the fetched ciphers are reference-counted and shared.
const EVP_CIPHER* gcmCipher(std::size_t keyLength) {
  static const ossl::Cipher aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const ossl::Cipher aes192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const ossl::Cipher aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  // Key length alone picks the variant: a 20-byte key, for example, gets nullptr and create()
  // reports invalidKeyLength.
  switch (keyLength) {
    case 16: return aes128.get();
    case 24: return aes192.get();
    case 32: return aes256.get();
    default: return nullptr;
  }
}

// The OpenSSL update calls take int lengths, so anything above INT_MAX is refused before the cast.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<AesGcm> AesGcm::create(ByteView key) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (cipher == nullptr) return CryptoErrc::invalidKeyLength;
  AesGcm gcm;
  gcm.encrypt_.reset(EVP_CIPHER_CTX_new());
  gcm.decrypt_.reset(EVP_CIPHER_CTX_new());
  // Both contexts get cipher and key with no nonce; seal and open later re-init with cipher and
  // key null, which keeps this schedule and sets only the nonce.
  if (!gcm.encrypt_ || !gcm.decrypt_ ||
      EVP_EncryptInit_ex2(gcm.encrypt_.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(gcm.decrypt_.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    ERR_clear_error();
    return CryptoErrc::sealFailed;
  }
  return gcm;
}

std::error_code AesGcm::seal(ByteView nonce, ByteView plaintext, MutableByteView out) {
  if (nonce.size() != NONCE_LENGTH) return CryptoErrc::invalidNonceLength;
  if (out.size() < plaintext.size() + TAG_LENGTH) return CryptoErrc::outputTooSmall;
  if (!fitsInt(plaintext.size())) return CryptoErrc::packetTooLong;
  EVP_CIPHER_CTX* ctx = encrypt_.get();
  // The tag lands right after the ciphertext: a 100-byte plaintext fills out[0..99] and the tag
  // fills out[100..115].
  std::uint8_t* tag = out.data() + plaintext.size();
  // The tag is read through the parameter interface: the legacy control call costs
  // a translation into parameters on every packet.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TAG_LENGTH),
                         OSSL_PARAM_construct_end()};
  int written = 0;
  int final = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + written, &final) != 1 || EVP_CIPHER_CTX_get_params(ctx, params) != 1) {
    ERR_clear_error();
    return CryptoErrc::sealFailed;
  }
  return {};
}

std::error_code AesGcm::open(ByteView nonce, ByteView in, MutableByteView out) {
  if (nonce.size() != NONCE_LENGTH) return CryptoErrc::invalidNonceLength;
  if (in.size() < TAG_LENGTH) return CryptoErrc::packetTooShort;
  const std::size_t length = in.size() - TAG_LENGTH;
  if (out.size() < length) return CryptoErrc::outputTooSmall;
  if (!fitsInt(length)) return CryptoErrc::packetTooLong;
  // OpenSSL wants a writable tag buffer; copy it before out may overwrite in.
  std::uint8_t tag[TAG_LENGTH];
  std::copy_n(in.data() + length, TAG_LENGTH, tag);
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TAG_LENGTH),
                         OSSL_PARAM_construct_end()};
  int written = 0;
  int final = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_set_params(ctx, params) != 1) {
    ERR_clear_error();
    return CryptoErrc::authenticationFailed;
  }
  // Final is where GCM compares the computed tag with the one set above; on any failure out may
  // already hold unverified plaintext and must be discarded.
  if (EVP_DecryptFinal_ex(ctx, out.data() + written, &final) != 1) {
    ERR_clear_error();
    return CryptoErrc::authenticationFailed;
  }
  return {};
}

}  // namespace velun

/*
 * Parses a DER PKCS#1 RSA public key into a shared EVP_PKEY and uses it for PKCS#1 v1.5 encryption
 * and SHA-256 signature checks. A parsing failure leaves the key null rather than throwing, and
 * encrypt and verifySha256 then report failure. The OpenSSL paths clear the thread's error queue,
 * so a failure is not left behind for later calls. Hashing goes by the stored input bytes.
 */
#include "core/crypto/public_key.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <string_view>

#include "core/crypto/crypto_error.hpp"
#include "core/crypto/openssl_ptr.hpp"

namespace velun {
namespace {

std::shared_ptr<EVP_PKEY> parsePkcs1(ByteView der) {
  // d2i takes the length as a long, so larger input is refused before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = der.data();
  EVP_PKEY* raw = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  if (raw == nullptr) return nullptr;
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  // Trailing bytes mean the input is not one RSAPublicKey.
  if (cursor != der.data() + der.size()) return nullptr;
  const int bits = EVP_PKEY_get_bits(key.get());
  // Only moduli from 2048 to 8192 bits are accepted.
  if (bits < PublicKey::MIN_MODULUS_BITS || bits > PublicKey::MAX_MODULUS_BITS) return nullptr;
  return key;
}

}  // namespace

// The raw bytes are kept even when parsing fails, so two keys built from the same bytes hash
// alike.
PublicKey::PublicKey(ByteView derPkcs1) : secKey_(parsePkcs1(derPkcs1)), publicKeyData_(derPkcs1.begin(), derPkcs1.end()) {}

PublicKey::PublicKey(std::span<const std::int8_t> derPkcs1)
    : PublicKey(ByteView(reinterpret_cast<const std::uint8_t*>(derPkcs1.data()), derPkcs1.size())) {}

Result<Bytes> PublicKey::encrypt(ByteView data) const {
  if (!secKey_) return CryptoErrc::missingRsaPublicKey;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, secKey_.get(), nullptr));
  std::size_t length = 0;
  // The first EVP_PKEY_encrypt call passes no output buffer and only reports the maximum
  // ciphertext size.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return CryptoErrc::rsaEncryptionFailed;
  }
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return CryptoErrc::rsaEncryptionFailed;
  }
  // The second call reports the number of bytes actually written, so the buffer is cut to that.
  out.resize(length);
  return out;
}

bool PublicKey::verifySha256(ByteView message, ByteView signature) const {
  if (!secKey_) return false;
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it. The && chain stops at the first step that fails.
  const bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, secKey_.get(), nullptr) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace velun

std::size_t std::hash<velun::PublicKey>::operator()(const velun::PublicKey& key) const noexcept {
  // Hashes the stored bytes only, which matches operator== because equal keys have equal bytes.
  const auto& bytes = key.publicKeyData();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

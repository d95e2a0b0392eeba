/*
 * Wraps an OpenSSL EVP_PKEY holding an RSA private key. fromPem parses and vets the key, and the
 * other members use the shared handle for PKCS#1 v1.5 decryption, SHA-256 signing and exporting
 * the public half as DER. Failure paths clear the OpenSSL error queue and report a relay error
 * code, or an empty value from publicKeyDer, so later OpenSSL calls on the thread start without
 * stale errors.
 */
#include "reference/relay/core/rsa_private_key.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "core/crypto/openssl_ptr.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

// Deleters so unique_ptr frees OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::optional<RsaPrivateKey> RsaPrivateKey::fromPem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so texts longer than INT_MAX are refused, as is empty
  // text.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // Cleared whether the read succeeded or not, so nothing from the parse lingers in the queue.
  ERR_clear_error();
  if (raw == nullptr) return std::nullopt;
  // The shared handle is what lets copies of this object use one key.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  // Keys that are not RSA, or have fewer than 2048 modulus bits, are rejected.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < MIN_MODULUS_BITS) {
    return std::nullopt;
  }
  return RsaPrivateKey(std::move(key));
}

std::size_t RsaPrivateKey::modulusLength() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }

Result<Bytes> RsaPrivateKey::decrypt(ByteView block) const {
  // The ciphertext must be exactly modulus-sized, e.g. 256 bytes for a 2048-bit key.
  if (block.size() != modulusLength()) return RelayErrc::rsaDecryptionFailed;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // The modulus length bounds the plaintext; the buffer is trimmed to the real length afterwards.
  Bytes out(modulusLength());
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1) {
    ERR_clear_error();
    return RelayErrc::rsaDecryptionFailed;
  }
  out.resize(length);
  return out;
}

Result<Bytes> RsaPrivateKey::signSha256(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t length = 0;
  // Two-call pattern: the first EVP_DigestSign with a null buffer only reports the signature size.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return RelayErrc::signingFailed;
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return RelayErrc::signingFailed;
  }
  signature.resize(length);
  return signature;
}

Bytes RsaPrivateKey::publicKeyDer() const {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_PublicKey allocates the buffer; it is copied and then released
  // with OPENSSL_free.
  const int length = i2d_PublicKey(key_.get(), &der);
  if (length <= 0 || der == nullptr) {
    ERR_clear_error();
    return {};
  }
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace velun::reference

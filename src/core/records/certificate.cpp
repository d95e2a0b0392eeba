/*
 * Builds Certificate values from DER or PEM text through OpenSSL and extracts the subject's RSA
 * key as PKCS#1 DER. Each factory keeps the parsed X509 object together with a DER encoding of it,
 * and returns nullopt on any failure instead of reporting an error. The OpenSSL error queue is
 * cleared after each parsing or key call, so failures leave no queued errors for later OpenSSL
 * users. A raw X509 is handed to a shared_ptr as soon as it is known to be non-null, so every
 * later early return frees it.
 */
#include "core/records/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace velun {
namespace {

// The last shared copy frees the object with X509_free; callers pass only non-null pointers.
std::shared_ptr<X509> owned(X509* x509) { return {x509, X509_free}; }

}  // namespace

std::optional<Certificate> Certificate::fromDer(ByteView der) {
  // d2i_X509 takes a long length, so input longer than LONG_MAX is refused rather than truncated
  // by the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
  const unsigned char* cursor = der.data();
  // d2i_X509 moves cursor past the bytes it consumed, which the trailing-bytes check compares with
  // the end of the input.
  X509* raw = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  if (raw == nullptr) return std::nullopt;
  // Owned before the trailing-bytes check so that its early return frees the object.
  std::shared_ptr<X509> x509 = owned(raw);
  // Trailing bytes mean the input is not one certificate.
  if (cursor != der.data() + der.size()) return std::nullopt;
  return Certificate(std::move(x509), Bytes(der.begin(), der.end()));
}

std::optional<Certificate> Certificate::fromPem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, hence the INT_MAX bound.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  // Only the first certificate is read; any text after it is ignored.
  X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (raw == nullptr) return std::nullopt;
  std::shared_ptr<X509> x509 = owned(raw);
  // The stored DER is re-encoded from the parsed object, not taken from the PEM; the first call
  // with a null output only measures, the second writes and advances out.
  const int length = i2d_X509(x509.get(), nullptr);
  if (length <= 0) return std::nullopt;
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(x509.get(), &out) != length) return std::nullopt;
  return Certificate(std::move(x509), std::move(der));
}

std::optional<PublicKey> Certificate::rsaPublicKey() const {
  // The key is borrowed from the certificate and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(x509_.get());
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  // i2d_PublicKey writes an RSA key as a PKCS#1 RSAPublicKey.
  const int length = i2d_PublicKey(key, nullptr);
  if (length <= 0) return std::nullopt;
  Bytes pkcs1(static_cast<std::size_t>(length));
  unsigned char* out = pkcs1.data();
  if (i2d_PublicKey(key, &out) != length) return std::nullopt;
  PublicKey publicKey{ByteView(pkcs1)};
  // Bytes that PublicKey cannot use as a key give nullopt, not a key without a handle.
  if (!publicKey.hasKey()) return std::nullopt;
  return publicKey;
}

}  // namespace velun

/*
 * Implements HMAC-SHA256 and the TLS P_SHA256 expansion on OpenSSL's EVP_MAC. The HMAC algorithm
 * is fetched once and shared. Each Hmac object keys one context and re-initialises it for every
 * MAC, so the key is set only once per run. Library failures surface as std::runtime_error rather
 * than as a short result.
 */
#include "core/crypto/prf.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <stdexcept>

#include "core/crypto/openssl_ptr.hpp"

namespace velun {
namespace {

constexpr std::size_t kSha256Length = 32;

EVP_MAC* hmac() {
  // Function-local static: fetched on first use and kept for the life of the process.
  static const ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

// One keyed HMAC context, reused for every block of one PRF run.
class Hmac {
 public:
  explicit Hmac(ByteView key) : ctx_(EVP_MAC_CTX_new(hmac())) {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // HMAC accepts any key length, the empty key included; a failure here is a broken library.
    static const std::uint8_t empty = 0;
    // A one-byte dummy address stands in for key.data(), because an empty view's data() can be
    // null.
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) {
      ERR_clear_error();
      throw std::runtime_error("HMAC-SHA256 is not available");
    }
  }

  void mac(std::initializer_list<ByteView> parts, std::uint8_t (&out)[kSha256Length]) {
    std::size_t written = 0;
    // Init with no key restarts the context with the key already set, so one keyed context serves
    // every block.
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) throw std::runtime_error("HMAC reset failed");
    for (const ByteView part : parts) {
      if (!part.empty() && EVP_MAC_update(ctx_.get(), part.data(), part.size()) != 1) {
        throw std::runtime_error("HMAC update failed");
      }
    }
    if (EVP_MAC_final(ctx_.get(), out, &written, kSha256Length) != 1 || written != kSha256Length) {
      throw std::runtime_error("HMAC final failed");
    }
  }

 private:
  ossl::MacCtx ctx_;
};

}  // namespace

Bytes hmacSha256(ByteView key, ByteView message) {
  std::uint8_t out[kSha256Length];
  Hmac(key).mac({message}, out);
  return Bytes(out, out + kSha256Length);
}

Bytes PRF::compute(ByteView secret, ByteView label, ByteView seed, long long length) {
  if (length <= 0) return {};
  const auto wanted = static_cast<std::size_t>(length);
  Hmac hmac(secret);
  Bytes out;
  out.reserve(wanted);
  std::uint8_t a[kSha256Length];
  std::uint8_t block[kSha256Length];
  hmac.mac({label, seed}, a);  // A(1) = HMAC(secret, A(0)) with A(0) = label | seed
  while (out.size() < wanted) {
    // Each block is HMAC(A(i) | label | seed). For a length of 40, two blocks run: all of the
    // first is kept and 8 bytes of the second.
    hmac.mac({ByteView(a), label, seed}, block);
    const std::size_t take = std::min(kSha256Length, wanted - out.size());
    out.insert(out.end(), block, block + take);
    // A(i+1) = HMAC(A(i)), which is computed even after the last block.
    hmac.mac({ByteView(a)}, a);
  }
  return out;
}

}  // namespace velun

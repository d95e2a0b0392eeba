#pragma once
// A relay's RSA public key together with the exact bytes it was made from.
// Bytes that are not a DER PKCS#1 RSAPublicKey of at least 2048 bits leave the key
// empty: encrypting then fails with an error instead of crashing.
#include <memory>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

#include <openssl/types.h>

namespace velun {

class PublicKey {
 public:
  static constexpr int MIN_MODULUS_BITS = 2048;
  static constexpr int MAX_MODULUS_BITS = 8192;

  explicit PublicKey(ByteView derPkcs1);
  explicit PublicKey(std::span<const std::int8_t> derPkcs1);

  bool hasKey() const { return secKey_ != nullptr; }
  const Bytes& publicKeyData() const { return publicKeyData_; }
  EVP_PKEY* secKey() const { return secKey_.get(); }

  // RSA PKCS#1 v1.5 encryption: 256 bytes for a 2048-bit key, plaintext at most 245 bytes.
  Result<Bytes> encrypt(ByteView data) const;

  // RSA PKCS#1 v1.5 signature with SHA-256 over message.
  bool verifySha256(ByteView message, ByteView signature) const;

  bool operator==(const PublicKey& other) const {
    return publicKeyData_ == other.publicKeyData_ && hasKey() == other.hasKey();
  }

 private:
  std::shared_ptr<EVP_PKEY> secKey_;
  Bytes publicKeyData_;
};

}  // namespace velun

template <>
struct std::hash<velun::PublicKey> {
  std::size_t operator()(const velun::PublicKey& key) const noexcept;
};

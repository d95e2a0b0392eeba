#pragma once
// A relay's RSA private key: opens the key blocks that clients seal for it and signs
// server hellos (PKCS#1 v1.5, SHA-256). Copies share the same immutable key.
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

#include <openssl/types.h>

namespace velun::reference {

class RsaPrivateKey {
 public:
  static constexpr int MIN_MODULUS_BITS = 2048;

  // PEM text of a PKCS#8 or traditional RSA private key; none for anything else.
  static std::optional<RsaPrivateKey> fromPem(std::string_view pem);

  std::size_t modulusLength() const;
  // RSA PKCS#1 v1.5 decryption of exactly one modulus-sized block.
  Result<Bytes> decrypt(ByteView block) const;
  Result<Bytes> signSha256(ByteView message) const;
  // The public half as DER PKCS#1 RSAPublicKey (the form connectors carry).
  Bytes publicKeyDer() const;

 private:
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace velun::reference

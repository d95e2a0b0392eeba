#pragma once
// Signs client tokens: "s" is the base64 of an RSA PKCS#1 v1.5 SHA-256 signature over
// the token's own JSON encoding without "s". A relay that holds the public key checks
// a token with verifyClientToken.
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/public_key.hpp"
#include "core/records/client_token_data.hpp"

#include <openssl/types.h>

namespace velun::reference {

class TokenSigner {
 public:
  // An RSA private key in PEM; none when the file is missing or holds no RSA key.
  static std::optional<TokenSigner> fromPemFile(const std::string& path);

  // The token with its signature set.
  std::optional<ClientTokenData> sign(ClientTokenData token) const;

 private:
  explicit TokenSigner(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The bytes that are signed: the token encoded without its signature.
std::string clientTokenSigningPayload(const ClientTokenData& token);
bool verifyClientToken(const ClientTokenData& token, const PublicKey& key);

}  // namespace velun::reference

/*
 * Loads an RSA private key from PEM, signs client tokens with it, and checks such signatures with
 * a public key. sign and verifyClientToken both take the signed bytes from
 * clientTokenSigningPayload, which encodes the token with its signature removed. A token therefore
 * signs and verifies the same way whatever signature it carried before. OpenSSL's error queue is
 * cleared on the failure paths, so those errors do not stay queued for later callers.
 */
#include "reference/dispatcher/token_signer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "core/crypto/base64.hpp"

namespace velun::reference {

std::optional<TokenSigner> TokenSigner::fromPemFile(const std::string& path) {
  // The BIO is freed by the unique_ptr on every return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return std::nullopt;
  // Owned before the type check, so a non-RSA key is freed too.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  return TokenSigner(std::move(owned));
}

std::optional<ClientTokenData> TokenSigner::sign(ClientTokenData token) const {
  token.signature.reset();
  const std::string payload = clientTokenSigningPayload(token);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the largest signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, asBytes(payload).data(), payload.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, asBytes(payload).data(), payload.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The second call sets length to the actual size, which can be below the first estimate.
  signature.resize(length);
  token.signature = base64::encode(signature);
  return token;
}

std::string clientTokenSigningPayload(const ClientTokenData& token) {
  // A copy, so the caller's token keeps its signature.
  ClientTokenData unsigned_ = token;
  unsigned_.signature.reset();
  return unsigned_.encode();
}

bool verifyClientToken(const ClientTokenData& token, const PublicKey& key) {
  // An unsigned token, or one whose signature is not valid base64, fails.
  if (!token.signature) return false;
  const std::optional<Bytes> signature = base64::decode(*token.signature);
  return signature && key.verifySha256(asBytes(clientTokenSigningPayload(token)), *signature);
}

}  // namespace velun::reference

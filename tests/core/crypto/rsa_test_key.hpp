/*
 * Constructing the key fills both fields. decrypt and signSha256 then use the private half. Each
 * calls OpenSSL twice: first with a null buffer to learn the largest output size, then into a
 * buffer of that size. The buffer is then shrunk to the length actually written.
 */
#pragma once
// A throwaway RSA key pair made at test time, with its public half as DER PKCS#1.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/base/bytes.hpp"
#include "core/crypto/openssl_ptr.hpp"

namespace velun::testing {

struct RsaTestKey {
  ossl::PKey key;
  Bytes publicDer;

  explicit RsaTestKey(unsigned bits = 2048) : key(EVP_RSA_gen(bits)) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PublicKey allocates the output itself, so the bytes are copied out
    // and the buffer released with OPENSSL_free.
    const int length = i2d_PublicKey(key.get(), &der);
    publicDer.assign(der, der + length);
    OPENSSL_free(der);
  }

  Bytes decrypt(ByteView ciphertext) const {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    std::size_t length = 0;
    EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size());
    Bytes out(length);
    // A decryption that fails, for example on bad PKCS#1 padding, gives an empty vector rather
    // than throwing.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) != 1) return {};
    out.resize(length);
    return out;
  }

  Bytes signSha256(ByteView message) const {
    struct Free {
      void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr);
    std::size_t length = 0;
    EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size());
    Bytes out(length);
    EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size());
    out.resize(length);
    return out;
  }
};

}  // namespace velun::testing

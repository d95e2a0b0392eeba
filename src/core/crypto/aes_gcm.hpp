#pragma once
// AES-GCM with a key prepared once: the key schedule is set up at construction and
// each seal or open only sets the nonce. Not thread-safe; one object per owner.
//
// Combined form: nonce (12) | ciphertext (same length as plaintext) | tag (16)
#include <system_error>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/openssl_ptr.hpp"

namespace velun {

class AesGcm {
 public:
  static constexpr std::size_t NONCE_LENGTH = 12;
  static constexpr std::size_t TAG_LENGTH = 16;

  // Keys of 16, 24 or 32 bytes select AES-128, -192 or -256.
  static Result<AesGcm> create(ByteView key);

  // out receives ciphertext | tag (plaintext.size() + 16 bytes); out may alias plaintext.
  std::error_code seal(ByteView nonce, ByteView plaintext, MutableByteView out);
  // in is ciphertext | tag; out receives in.size() - 16 bytes and may alias in.
  std::error_code open(ByteView nonce, ByteView in, MutableByteView out);

 private:
  AesGcm() = default;
  ossl::CipherCtx encrypt_;
  ossl::CipherCtx decrypt_;
};

}  // namespace velun

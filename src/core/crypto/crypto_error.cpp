/*
 * Defines the error category behind CryptoErrc, turning each code into a fixed English message for
 * logs and error_code::message().
 */
#include "core/crypto/crypto_error.hpp"

#include <string>

namespace velun {
namespace {

class CryptoCategory final : public std::error_category {
 public:
  // This name appears when an error_code of this category is streamed.
  const char* name() const noexcept override { return "velun.crypto"; }

  std::string message(int value) const override {
    // The switch lists every enumerator, so only an int outside the enum reaches the fallback
    // return below.
    switch (static_cast<CryptoErrc>(value)) {
      case CryptoErrc::keyGenerationFailed: return "P-384 key generation failed";
      case CryptoErrc::keyExportFailed: return "exporting the key pair failed";
      case CryptoErrc::invalidPrivateKey: return "the private key is not a valid X9.63 P-384 key pair";
      case CryptoErrc::invalidPeerPublicKey: return "the peer public key is not an uncompressed P-384 point";
      case CryptoErrc::keyAgreementFailed: return "ECDH key agreement failed";
      case CryptoErrc::invalidRsaPublicKey: return "the bytes are not a DER PKCS#1 RSA public key of 2048 bits or more";
      case CryptoErrc::missingRsaPublicKey: return "the public key has no usable RSA key";
      case CryptoErrc::rsaEncryptionFailed: return "RSA PKCS#1 v1.5 encryption failed";
      case CryptoErrc::invalidKeyLength: return "AES-GCM keys are 16, 24 or 32 bytes";
      case CryptoErrc::invalidNonceLength: return "AES-GCM nonces are 12 bytes";
      case CryptoErrc::sealFailed: return "AES-GCM seal failed";
      case CryptoErrc::authenticationFailed: return "AES-GCM authentication failed";
      case CryptoErrc::packetTooShort: return "packet too short";
      case CryptoErrc::packetTooLong: return "packet length does not fit the 16-bit length field";
      case CryptoErrc::tooManyItems: return "a tunnel packet carries at most 255 items";
      case CryptoErrc::itemTooLong: return "a tunnel packet item is at most 32767 bytes";
      case CryptoErrc::outputTooSmall: return "output buffer too small";
      case CryptoErrc::packetCounterExhausted:
        return "packet numbers exhausted: a new handshake is needed before sending more";
      case CryptoErrc::keyMaterialTooShort: return "key material too short";
    }
    // Reached for value 0 and for any other number without an enumerator.
    return "unknown crypto error";
  }
};

}  // namespace

const std::error_category& cryptoCategory() noexcept {
  // A single function-local instance, created thread-safely on first call; error_category equality
  // compares addresses, so every code must use this one object.
  static const CryptoCategory category;
  return category;
}

}  // namespace velun

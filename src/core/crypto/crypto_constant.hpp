/*
 * Maps the handshake's integer algorithm identifiers to scoped enums and back; fromRaw is
 * specialised per enum, and its primary template is declared without a body, so only a specialised
 * enum can be decoded.
 */
#pragma once
// Algorithm identifiers announced in the handshake hellos, with their raw values.
#include <optional>

namespace velun {

struct CryptoConstant {
  enum class KeyExchangeAlgorithm : int {
    KEY_EXCHANGE_ECDHE_SECP384R1 = 1,
    KEY_EXCHANGE_ECDHE_PRIME256V1 = 2,
    KEY_EXCHANGE_ECDHE_CURVE25519 = 3,
  };
  enum class SignatureValidationAlgorithm : int {
    KEY_VALIDATION_RSA_2048 = 1,
  };
  enum class DataCipherAlgorithm : int {
    CIPHER_AES_CBC_128 = 1,
    // The values are sparse: raw values 2 through 10 decode to none.
    CIPHER_AES_GCM_128 = 11,
  };
  enum class SignSignatureAlgorithm : int {
    SIGNATURE_SHA256withRSA = 1,
  };
  enum class MessageAuthenticationCode : int {
    MAC_AEAD = 1,
  };

  // Decodes a raw value; a value that is not listed gives none.
  template <class E>
  static std::optional<E> fromRaw(long long raw);
};

// Raw values arrive as long long, so a number outside int range is compared and refused before any
// narrowing cast.
template <>
inline std::optional<CryptoConstant::KeyExchangeAlgorithm> CryptoConstant::fromRaw(long long raw) {
  // The three key-exchange values are contiguous, so one range test replaces a comparison for
  // each.
  if (raw >= 1 && raw <= 3) return static_cast<KeyExchangeAlgorithm>(raw);
  return std::nullopt;
}

template <>
inline std::optional<CryptoConstant::SignatureValidationAlgorithm> CryptoConstant::fromRaw(long long raw) {
  if (raw == 1) return SignatureValidationAlgorithm::KEY_VALIDATION_RSA_2048;
  return std::nullopt;
}

template <>
inline std::optional<CryptoConstant::DataCipherAlgorithm> CryptoConstant::fromRaw(long long raw) {
  if (raw == 1) return DataCipherAlgorithm::CIPHER_AES_CBC_128;
  if (raw == 11) return DataCipherAlgorithm::CIPHER_AES_GCM_128;
  return std::nullopt;
}

template <>
inline std::optional<CryptoConstant::SignSignatureAlgorithm> CryptoConstant::fromRaw(long long raw) {
  if (raw == 1) return SignSignatureAlgorithm::SIGNATURE_SHA256withRSA;
  return std::nullopt;
}

template <>
inline std::optional<CryptoConstant::MessageAuthenticationCode> CryptoConstant::fromRaw(long long raw) {
  if (raw == 1) return MessageAuthenticationCode::MAC_AEAD;
  return std::nullopt;
}

template <class E>
constexpr int rawValue(E e) {
  // The inverse of fromRaw, giving the integer sent in a hello.
  return static_cast<int>(e);
}

}  // namespace velun

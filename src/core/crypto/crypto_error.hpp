/*
 * Declares the crypto error enum and hooks it into std::error_code.
 */
#pragma once
// Failures of the crypto and packet codec, as std::error_code values.
#include <system_error>

namespace velun {

enum class CryptoErrc {
  // Numbering starts at 1 because an error_code of 0 means success.
  keyGenerationFailed = 1,
  keyExportFailed,
  invalidPrivateKey,
  invalidPeerPublicKey,
  keyAgreementFailed,
  invalidRsaPublicKey,
  missingRsaPublicKey,
  rsaEncryptionFailed,
  invalidKeyLength,
  invalidNonceLength,
  sealFailed,
  authenticationFailed,
  packetTooShort,
  packetTooLong,
  tooManyItems,
  itemTooLong,
  outputTooSmall,
  packetCounterExhausted,
  keyMaterialTooShort,
};

const std::error_category& cryptoCategory() noexcept;

inline std::error_code make_error_code(CryptoErrc e) noexcept {
  return {static_cast<int>(e), cryptoCategory()};
}

}  // namespace velun

// This specialisation lets CryptoErrc convert implicitly to std::error_code through
// make_error_code, found by argument-dependent lookup, so functions return the enum directly.
template <>
struct std::is_error_code_enum<velun::CryptoErrc> : std::true_type {};

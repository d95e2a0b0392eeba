/*
 * Declares the relay's error reasons and registers them with std::error_code, so a RelayErrc
 * converts implicitly wherever an error_code or Result error is expected.
 */
#pragma once
// Why the reference relay dropped or refused something, as std::error_code values.
#include <system_error>

namespace velun::reference {

enum class RelayErrc {
  // Numbering starts at 1 because an error_code of 0 means success; the rest follow in order, so
  // inserting or reordering entries changes the numeric codes.
  datagramTooShort = 1,
  bodyNotEncrypted,
  rsaDecryptionFailed,
  badKeyBlock,
  boxLengthMismatch,
  invalidPrivateKey,
  signingFailed,
  wrongDataType,
  unsupportedKeyExchange,
  unsupportedVersion,
  invalidPublicKey,
  invalidRandom,
  invalidAesKey,
  missingClientToken,
  linkFrameTooShort,
  linkBadMagic,
  linkUnknownVersion,
  linkUnknownType,
  linkLengthMismatch,
  linkPayloadTooLong,
  wrongPath,
  badQuery,
  clientTokenCompressed,
  invalidClientToken,
  replyTooLong,
  packetNumbersExhausted,
  statsReportMalformed,
};

const std::error_category& relayCategory() noexcept;

// Found by argument-dependent lookup when a RelayErrc is converted to std::error_code.
inline std::error_code make_error_code(RelayErrc e) noexcept { return {static_cast<int>(e), relayCategory()}; }

}  // namespace velun::reference

// This specialization is what allows the implicit RelayErrc to error_code conversion.
template <>
struct std::is_error_code_enum<velun::reference::RelayErrc> : std::true_type {};

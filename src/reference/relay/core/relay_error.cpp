/*
 * Gives RelayErrc values a std::error_category so they can travel and print as std::error_code.
 * relayCategory returns a single function-local static instance, and error_code comparison depends
 * on every RelayErrc code referring to that same object.
 */
#include "reference/relay/core/relay_error.hpp"

#include <string>

namespace velun::reference {
namespace {

class RelayCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.relay"; }

  std::string message(int value) const override {
    // Any value not listed reaches the fallback text below, including 0, which no enumerator uses.
    switch (static_cast<RelayErrc>(value)) {
      case RelayErrc::datagramTooShort: return "datagram too short";
      case RelayErrc::bodyNotEncrypted: return "the handshake header does not announce an encrypted body";
      case RelayErrc::rsaDecryptionFailed: return "RSA PKCS#1 v1.5 decryption failed";
      case RelayErrc::badKeyBlock: return "the RSA block is not a key block";
      case RelayErrc::boxLengthMismatch: return "the box length of the key block does not fit the datagram";
      case RelayErrc::invalidPrivateKey: return "not an RSA private key of 2048 bits or more";
      case RelayErrc::signingFailed: return "RSA signing failed";
      case RelayErrc::wrongDataType: return "the hello has another data type";
      case RelayErrc::unsupportedKeyExchange: return "the hello asks for another key exchange or cipher";
      case RelayErrc::unsupportedVersion: return "the hello has an unsupported version";
      case RelayErrc::invalidPublicKey: return "the hello's public key is not a P-384 SubjectPublicKeyInfo";
      case RelayErrc::invalidRandom: return "the hello's random is not 32 bytes";
      case RelayErrc::invalidAesKey: return "the hello's AES key is not 16 bytes";
      case RelayErrc::missingClientToken: return "the hello carries no client token";
      case RelayErrc::linkFrameTooShort: return "link frame too short";
      case RelayErrc::linkBadMagic: return "not a link frame";
      case RelayErrc::linkUnknownVersion: return "link frame of an unknown version";
      case RelayErrc::linkUnknownType: return "link frame of an unknown type";
      case RelayErrc::linkLengthMismatch: return "link frame length does not match its payload";
      case RelayErrc::linkPayloadTooLong: return "link frame payload too long";
      case RelayErrc::wrongPath: return "the WebSocket path is not /velunvpn";
      case RelayErrc::badQuery: return "the WebSocket query lacks a key or repeats one";
      case RelayErrc::clientTokenCompressed: return "compressed client tokens are not supported";
      case RelayErrc::invalidClientToken: return "the client token is not base64 of a JSON object";
      case RelayErrc::replyTooLong: return "the reply does not fit a tunnel packet";
      case RelayErrc::packetNumbersExhausted: return "the session's packet numbers are used up";
      case RelayErrc::statsReportMalformed: return "the statistics report is not two statistics records";
    }
    return "unknown relay error";
  }
};

}  // namespace

const std::error_category& relayCategory() noexcept {
  // Initialized once on first use; C++ makes that initialization thread-safe.
  static const RelayCategory category;
  return category;
}

}  // namespace velun::reference

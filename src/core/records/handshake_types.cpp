/*
 * Gives the readable case names and description text for connection errors. It also defines the
 * std::error_category behind HandshakeError, so those values can travel as std::error_code.
 */
#include "core/records/handshake_types.hpp"

namespace velun {
namespace {

class HandshakeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.HandshakeError"; }
  std::string message(int value) const override {
    // Every value other than sessionIsNull, including 0, gets the generic text.
    if (static_cast<HandshakeError>(value) == HandshakeError::sessionIsNull) return "sessionIsNull";
    return "unknown handshake error";
  }
};

}  // namespace

std::string_view caseName(ConnectionError::Kind kind) {
  switch (kind) {
    case ConnectionError::Kind::EntryRelayError: return "EntryRelayError";
    case ConnectionError::Kind::ExitRelayError: return "ExitRelayError";
    case ConnectionError::Kind::StartVPNError: return "StartVPNError";
    case ConnectionError::Kind::OtherConnectionError: return "OtherConnectionError";
  }
  // Reached only for an integer cast to Kind outside the listed cases; it maps to the catch-all
  // name.
  return "OtherConnectionError";
}

std::string ConnectionError::description() const {
  std::string text(caseName(kind));
  // For example, kind ExitRelayError with message x gives ExitRelayError("x"). The message is not
  // escaped.
  text += "(\"" + message + "\")";
  return text;
}

const std::error_category& handshakeCategory() noexcept {
  // A single function-local object, so every HandshakeError code compares equal by category.
  static const HandshakeCategory category;
  return category;
}

}  // namespace velun

#pragma once
// Types the handshakes share: whether an exit relay is involved, the errors raised
// inside their steps (logged, never handed to the provider), and the one error the
// provider sees.
#include <string>
#include <string_view>
#include <system_error>

namespace velun {

enum class VPNType { oneVPNNode, twoVPNNodes };

struct ConnectionError {
  enum class Kind { EntryRelayError, ExitRelayError, StartVPNError, OtherConnectionError };
  Kind kind;
  std::string message;

  std::string description() const;
};

std::string_view caseName(ConnectionError::Kind kind);

// The handshake ended without a key block for the exit relay.
enum class HandshakeError { sessionIsNull = 1 };

const std::error_category& handshakeCategory() noexcept;

inline std::error_code make_error_code(HandshakeError e) noexcept {
  return {static_cast<int>(e), handshakeCategory()};
}

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::HandshakeError> : std::true_type {};

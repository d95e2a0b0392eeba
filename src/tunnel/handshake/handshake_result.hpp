#pragma once
// What a successful handshake yields, and what it asks the shared settings to record.
#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto/velun_session_key.hpp"

namespace velun {

struct HandshakeResult {
  VelunSessionKey velunSessionKey1;  // entry relay: both encryption keys are the relay-chosen key
  VelunSessionKey velunSessionKey2;  // exit relay
  std::int32_t clientId = 0;         // the exit relay's client id
  // For the shared settings: "clientCountryCode" when present, "isAutoReconnect" when true.
  std::optional<std::string> exitCountryCode;
  bool enforceSwitchConnectionEveryFewMinutes = false;
};

}  // namespace velun

// The request target of a WebSocket upgrade, as a client sends it: handshake or data.
#include <cstdint>
#include <string_view>

#include "core/records/log_line.hpp"
#include "reference/relay/core/wss_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::setLogLinesMuted(true);
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  // A target is a handshake's or a data connection's, never both.
  if (velun::reference::parseWssHandshakeTarget(target).ok() && velun::reference::parseWssDataTarget(target).ok()) {
    __builtin_trap();
  }
  return 0;
}

// The request target of a WebSocket upgrade, as a client sends it.
#include <cstdint>
#include <string_view>

#include "core/records/log_line.hpp"
#include "reference/relay/core/wss_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::setLogLinesMuted(true);
  (void)velun::reference::parseWssHandshakeTarget(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

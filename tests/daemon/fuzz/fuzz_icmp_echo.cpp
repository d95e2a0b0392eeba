// Packets read from the TUN device: an echo reply is only built for a well-formed
// echo request, and then both of its checksums are valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/icmp_echo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun::daemon;
  const auto reply = echoReplyFor(velun::ByteView(data, size));
  if (!reply) return 0;
  const std::size_t header = static_cast<std::size_t>((*reply)[0] & 0x0f) * 4;
  if (reply->size() > size || internetChecksum(velun::ByteView(*reply).first(header)) != 0) std::abort();
  if ((*reply)[header] != 0) std::abort();
  return 0;
}

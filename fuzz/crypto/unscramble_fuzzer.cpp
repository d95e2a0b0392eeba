// Keyless body unscrambling of a received packet; scrambling must undo it.
#include <cstring>

#include "core/crypto/velun_packet_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::Bytes packet(data, data + size);
  velun::VelunPacketData received = velun::VelunPacketData::received(packet);
  received.unscramblePayload();
  if (received.data->size() != size) __builtin_trap();
  velun::packet_layout::scramble(*received.data);
  if (size > 0 && std::memcmp(received.data->data(), data, size) != 0) __builtin_trap();
  return 0;
}

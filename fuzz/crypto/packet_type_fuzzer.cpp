// Type and header fields of any received datagram.
#include "core/crypto/velun_packet_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velun::ByteView packet(data, size);
  // The packet is received from a copy of the input bytes.
  const velun::PacketType type = velun::VelunPacketData::received(velun::Bytes(data, data + size)).getType();
  // Any datagram shorter than 32 bytes must be typed noType.
  if (size < 32 && type != velun::PacketType::noType) __builtin_trap();
  (void)velun::packet_layout::inboundPacketNumber(packet);
  (void)velun::packet_layout::inboundTotalLength(packet);
  (void)velun::packet_layout::isScrambled(packet);
  return 0;
}

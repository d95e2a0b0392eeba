// Item framing of a decrypted body: every item must lie inside the packet.
#include "core/crypto/velun_packet_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velun::ByteView packet(data, size);
  // The items are views into packet, so their bounds can be checked directly against it.
  const velun::PayloadItems items = velun::packet_layout::payloadItems(packet);
  std::size_t total = 0;
  for (const velun::ByteView item : items) {
    if (item.data() < packet.data() || item.data() + item.size() > packet.data() + packet.size()) __builtin_trap();
    total += item.size();
  }
  // A body may hold at most 5 items, and their sizes together may not exceed the input.
  if (items.count > 5 || total > size) __builtin_trap();
  const auto owned = velun::VelunPacketData::received(velun::Bytes(data, data + size)).getPayloadPackets();
  // The owned copies must match the count of views.
  if (owned.size() != items.count) __builtin_trap();
  return 0;
}

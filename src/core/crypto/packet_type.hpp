#pragma once
// Tunnel packet types: header byte 1. Operations take the case index, so the order
// of the cases is part of the contract.
#include <cstdint>
#include <string_view>

namespace velun {

enum class PacketType : std::uint8_t {
  data = 0,        // 0x01 IP packets in both directions
  ping = 1,        // 0x02 inbound: an 8-byte little-endian double time stamp
  reserved03 = 2,  // 0x03
  dummy = 3,       // 0x05 outbound: the stop signal, 128-191 random bytes
  stats = 4,       // 0x07 outbound: packet statistics
  reserved0A = 5,  // 0x0A
  noType = 6,      // 0x65 no data, or shorter than a header
};

constexpr std::uint8_t packetTypeByte(PacketType type) {
  constexpr std::uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x05, 0x07, 0x0A, 0x65};
  return kBytes[static_cast<std::uint8_t>(type)];
}

// The case whose byte value is b; none of the table: noType.
constexpr PacketType packetTypeFromByte(std::uint8_t b) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(PacketType::noType); ++i) {
    if (packetTypeByte(static_cast<PacketType>(i)) == b) return static_cast<PacketType>(i);
  }
  return PacketType::noType;
}

constexpr std::string_view to_string(PacketType type) {
  constexpr std::string_view kNames[] = {"data", "ping", "reserved03", "dummy", "stats", "reserved0A", "noType"};
  return kNames[static_cast<std::uint8_t>(type)];
}

}  // namespace velun

#pragma once
// One tunnel packet in memory: the 32-byte header region and, after decryption, the body.
//
//  0      1      2      4          8             12      13        32
//  +------+------+------+----------+-------------+-------+---------+------ - -
//  | ver/ | type | total| client id| packet      | flags | reserved| body
//  | flags|      | len  |          | number      |       |         |
//  +------+------+------+----------+-------------+-------+---------+------ - -
//  Outbound header fields are little-endian; inbound ones are read big-endian.
//  Flags bit 7 (inbound): the body is scrambled.
//
//  body: 0x01 | n | (len BE16 | item) * n
#include <array>
#include <optional>

#include "core/base/bytes.hpp"
#include "core/crypto/packet_type.hpp"

namespace velun {

// Up to five items of a received body, as views into the packet; no allocation.
struct PayloadItems {
  static constexpr std::size_t MAX_ITEMS = 5;
  std::array<ByteView, MAX_ITEMS> items{};
  std::size_t count = 0;

  auto begin() const { return items.begin(); }
  auto end() const { return items.begin() + static_cast<std::ptrdiff_t>(count); }
  bool empty() const { return count == 0; }
};

namespace packet_layout {
inline constexpr std::size_t HEADSIZE = 32;
inline constexpr std::size_t SEALED_HEADER_SIZE = 16;
inline constexpr std::size_t TYPE_OFFSET = 1;
inline constexpr std::size_t LENGTH_OFFSET = 2;
inline constexpr std::size_t CLIENT_ID_OFFSET = 4;
inline constexpr std::size_t PACKET_NUMBER_OFFSET = 8;
inline constexpr std::size_t FLAGS_OFFSET = 12;
inline constexpr std::uint8_t SCRAMBLED_FLAG = 0x80;
inline constexpr std::uint8_t BODY_MARKER = 0x01;
inline constexpr std::size_t MAX_RECEIVED_ITEMS = PayloadItems::MAX_ITEMS;

// Reads of a received packet; they never look past the view they are given.
PacketType typeOf(ByteView packet);
std::optional<std::int32_t> inboundPacketNumber(ByteView packet);
std::optional<std::int16_t> inboundTotalLength(ByteView packet);
bool isScrambled(ByteView packet);

// Items of a decrypted packet (header region then plaintext body); empty for a body
// with another marker, a count outside 1..5, or a length that is negative or runs
// past the end.
PayloadItems payloadItems(ByteView packet);

// Undoes the relay's keyless body scrambling in place; the packet number is read
// big-endian from bytes 8-11. Packets of 33 bytes or less are left alone.
void unscramble(MutableByteView packet);
// The relay's side: scramble(p) followed by unscramble(p) gives p back.
void scramble(MutableByteView packet);
}  // namespace packet_layout

class VelunPacketData {
 public:
  static constexpr std::size_t HEADSIZE = packet_layout::HEADSIZE;

  VelunPacketData() = default;
  // data := bytes, then version 1, the type, and the length of bytes.
  VelunPacketData(Bytes bytes, PacketType type);
  // A fresh outbound packet: 32 zero bytes, version 1, the type, length 32.
  static VelunPacketData outbound(PacketType type) { return VelunPacketData(Bytes(HEADSIZE), type); }
  static VelunPacketData received(Bytes bytes);

  std::optional<Bytes> data;
  std::optional<SignedBytes> dstIpAddress;  // never set or read

  void setVersion(std::uint8_t version);
  void setHeaderFlag();
  void setType(PacketType type);
  void setTotalLength(std::int16_t length);
  void setClientId(std::int32_t clientId);

  PacketType getType() const;
  std::vector<Bytes> getPayloadPackets() const;
  void unscramblePayload();

 private:
  bool hasHeader(const char* message) const;
};

}  // namespace velun

/*
 * Answers IPv4 ICMP echo requests by building the matching echo reply from the request's own
 * bytes. internetChecksum computes the standard ones' complement sum that is used for both the IP
 * header and the ICMP message.
 */
#include "daemon/icmp_echo.hpp"

#include <algorithm>

namespace velun::daemon {
namespace {

constexpr std::size_t kMinHeaderSize = 20;
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kTtlOffset = 8;
constexpr std::size_t kProtocolOffset = 9;
constexpr std::size_t kHeaderChecksumOffset = 10;
constexpr std::size_t kSourceOffset = 12;
constexpr std::size_t kDestinationOffset = 16;

std::uint16_t loadBe16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void storeBe16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

// Sums big-endian 16-bit words, pads an odd last byte as the high byte, folds the carries back in
// and complements. For example, bytes 00 01 f2 sum to 0x0001 + 0xf200 = 0xf201, which gives
// 0x0dfe.
std::uint16_t internetChecksum(ByteView bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += loadBe16(bytes, i);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::optional<Bytes> echoReplyFor(ByteView packet) {
  // The first nibble is the IP version, and the second nibble is the header length in 32-bit
  // words.
  if (packet.size() < kMinHeaderSize || (packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::size_t totalLength = loadBe16(packet, 2);
  // These bounds keep every later read inside `packet`. The header is at least 20 bytes, and the
  // total length covers the header plus the 8-byte ICMP header without going past the buffer.
  if (headerSize < kMinHeaderSize || totalLength < headerSize + kIcmpHeaderSize || totalLength > packet.size()) {
    return std::nullopt;
  }
  // Only type 8 with code 0 qualifies.
  if (packet[kProtocolOffset] != kProtocolIcmp || packet[headerSize] != kEchoRequest || packet[headerSize + 1] != 0) {
    return std::nullopt;
  }
  // Fragments are not reassembled here.
  if ((loadBe16(packet, 6) & 0x3fff) != 0) return std::nullopt;
  // Bytes past the IP total length, such as link padding, are left out of the reply.
  Bytes reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(totalLength));
  // Swaps the 4-byte source and destination addresses, so the reply goes back to the sender.
  std::swap_ranges(reply.begin() + kSourceOffset, reply.begin() + kDestinationOffset,
                   reply.begin() + kDestinationOffset);
  reply[kTtlOffset] = 64;
  // The checksum field is part of the data it covers, so it is zeroed before the header checksum
  // is computed.
  storeBe16(reply, kHeaderChecksumOffset, 0);
  storeBe16(reply, kHeaderChecksumOffset, internetChecksum(ByteView(reply).first(headerSize)));
  reply[headerSize] = kEchoReply;
  // The ICMP checksum is likewise zeroed, then computed over the whole ICMP message up to the
  // total length. The identifier, sequence number and payload are returned unchanged.
  storeBe16(reply, headerSize + 2, 0);
  storeBe16(reply, headerSize + 2, internetChecksum(ByteView(reply).subspan(headerSize)));
  return reply;
}

}  // namespace velun::daemon

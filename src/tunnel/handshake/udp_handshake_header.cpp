/*
 * Builds and parses the two-byte handshake header, in which every bit other than the flags is
 * random.
 */
#include "tunnel/handshake/udp_handshake_header.hpp"

#include "core/crypto/secure_random.hpp"

namespace velun {
namespace {

std::uint8_t flagByte(bool flag) {
  std::uint8_t r = 0;
  SecureRandom::fill(MutableByteView(&r, 1));
  // The shift clears bit 7, and the flag then sets bit 0 or, through 0x7E, clears it. Example:
  // 0xB5 shifts to 0x5A, which gives 0x5B with the flag and 0x5A without.
  r = static_cast<std::uint8_t>(r >> 1);
  return flag ? static_cast<std::uint8_t>(r | 0x01) : static_cast<std::uint8_t>(r & 0x7E);
}

}  // namespace

UDPHandshakeHeader::UDPHandshakeHeader(bool bodyEncrypted, bool secondFlag) {
  const std::uint8_t first = flagByte(bodyEncrypted);
  // Differing flags already make the bytes differ in bit 0, so the redraw below loops only when
  // both flags are equal.
  std::uint8_t second = flagByte(secondFlag);
  while (second == first) second = flagByte(secondFlag);
  header = {static_cast<std::int8_t>(first), static_cast<std::int8_t>(second)};
}

UDPHandshakeHeader::UDPHandshakeHeader(std::array<std::uint8_t, HEADSIZE> bytes) {
  header = {static_cast<std::int8_t>(bytes[0]), static_cast<std::int8_t>(bytes[1])};
}

std::optional<UDPHandshakeHeader> UDPHandshakeHeader::read(ByteView message) {
  if (message.size() < HEADSIZE) return std::nullopt;
  return UDPHandshakeHeader(std::array<std::uint8_t, HEADSIZE>{message[0], message[1]});
}

}  // namespace velun

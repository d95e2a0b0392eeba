/*
 * The fixed span extents put each length in the type, so a span of another static size does not
 * compile.
 */
#pragma once
// Explicit little- and big-endian loads and stores on byte spans.
// Callers check the span length first; these never read past the span they are given.
#include <cstdint>
#include <span>

namespace velun::byte_order {

inline std::uint16_t loadBigEndian16(std::span<const std::uint8_t, 2> p) {
  // Bytes 0x12 0x34 load as 0x1234 here and as 0x3412 in loadLittleEndian16; the uint8 operands
  // promote to int before the shift.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t loadBigEndian32(std::span<const std::uint8_t, 4> p) {
  // Each byte is widened to uint32 before shifting, since shifting an int-promoted byte left by 24
  // could overflow into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline std::uint16_t loadLittleEndian16(std::span<const std::uint8_t, 2> p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t loadLittleEndian32(std::span<const std::uint8_t, 4> p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline void storeBigEndian16(std::span<std::uint8_t, 2> p, std::uint16_t v) {
  // The casts keep only the low eight bits of each shifted value.
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void storeBigEndian32(std::span<std::uint8_t, 4> p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void storeLittleEndian16(std::span<std::uint8_t, 2> p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void storeLittleEndian32(std::span<std::uint8_t, 4> p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace velun::byte_order

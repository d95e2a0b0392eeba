/*
 * Implements the ByteHelper conversions; the signed and unsigned copies are plain memcpy of the
 * same bits.
 */
#include "core/crypto/byte_helper.hpp"

#include <bit>
#include <cstdio>

#include "core/crypto/byte_order.hpp"

namespace velun {

Bytes ByteHelper::bytesToData(std::span<const std::int8_t> bytes) { return toUInt8Array(bytes); }

SignedBytes ByteHelper::dataToBytes(ByteView data) { return toInt8Array(data); }

SignedBytes ByteHelper::toInt8Array(ByteView bytes) {
  SignedBytes out(bytes.size());
  // The empty check keeps memcpy away from the null data pointer an empty span may have.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Bytes ByteHelper::toUInt8Array(std::span<const std::int8_t> bytes) {
  Bytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::optional<std::int16_t> ByteHelper::convertToInt16(ByteView data) {
  if (data.size() != 2) std::puts("this is wrong, Int16 should only have 2 bytes");
  if (data.size() < 2) return std::nullopt;
  // Bytes 0x01 0x02 give 258; bytes beyond the first two are ignored.
  return static_cast<std::int16_t>(byte_order::loadBigEndian16(data.first<2>()));
}

std::optional<double> ByteHelper::convertToDouble(ByteView data) {
  if (data.size() < sizeof(double)) return std::nullopt;
  std::uint64_t bits = 0;
  // memcpy into an integer avoids an unaligned read; bit_cast then reinterprets the bits.
  std::memcpy(&bits, data.data(), sizeof bits);
  return std::bit_cast<double>(bits);
}

}  // namespace velun

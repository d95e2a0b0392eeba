#pragma once
// Conversions between byte strings and signed-byte arrays (same bit patterns), the
// in-memory bytes of fixed-size values, and fixed-width reads out of byte strings.
#include <cstring>
#include <optional>
#include <type_traits>

#include "core/base/bytes.hpp"

namespace velun {

class ByteHelper {
 public:
  static Bytes bytesToData(std::span<const std::int8_t> bytes);
  static SignedBytes dataToBytes(ByteView data);
  static SignedBytes toInt8Array(ByteView bytes);
  static Bytes toUInt8Array(std::span<const std::int8_t> bytes);

  // The value's bytes in host order (little-endian on every supported processor).
  template <class T>
    requires std::is_trivially_copyable_v<T>
  static Bytes toData(const T& value) {
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
  }

  template <class T>
    requires std::is_trivially_copyable_v<T>
  static SignedBytes toByteArray(const T& value) {
    return dataToBytes(toData(value));
  }

  // The first two bytes, big-endian. A length other than 2 prints a warning line and
  // still reads the first two bytes; fewer than 2 bytes give no value.
  static std::optional<std::int16_t> convertToInt16(ByteView data);

  // The first eight bytes as a double's bit pattern in host order (no swapping);
  // fewer than 8 bytes give no value.
  static std::optional<double> convertToDouble(ByteView data);
};

}  // namespace velun

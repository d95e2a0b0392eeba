#pragma once
// Hexadecimal text of byte arrays: lower case, two digits a byte, no separators.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

namespace velun {

class Converter {
 public:
  static std::string bytesToHex(std::span<const std::int8_t> bytes);
  // The extra argument exists for callers of the two-argument form; it has no effect.
  static std::string bytesToHex(std::span<const std::int8_t> bytes, int ignored);
  static std::string bytesToHex(ByteView bytes);

  // Pairs of characters become bytes; a trailing odd character is ignored and text
  // shorter than two characters gives an empty result. Text holding a pair that is
  // not two hexadecimal digits is refused as a whole: the result is empty.
  static SignedBytes hexToBytes(std::string_view text);
  static Bytes hexToUInt8s(std::string_view text);

  // As hexToUInt8s, but tells a refused text apart from an empty one.
  static std::optional<Bytes> parseHex(std::string_view text);
};

}  // namespace velun

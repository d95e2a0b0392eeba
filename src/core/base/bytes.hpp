#pragma once
// Byte containers shared by every layer.
//  Bytes        an owned byte string
//  SignedBytes  the same bit patterns as two's-complement values, used where the
//               wire formats are handled byte by byte
//  ByteView     a read-only view for inputs on the packet path
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velun {

using Bytes = std::vector<std::uint8_t>;
using SignedBytes = std::vector<std::int8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
  const ByteView view = asBytes(text);
  return {view.begin(), view.end()};
}

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace velun

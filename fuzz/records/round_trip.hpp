#pragma once
// Shared oracle of the record fuzz targets: whatever decodes must encode, and its
// encoding must decode to a record with the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/records/log_line.hpp"

namespace velun::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool condition) {
  if (!condition) std::abort();
}

// For records whose decoder never fails.
template <class Record>
void lenientRoundTrip(std::string_view text) {
  const std::string first = Record::decode(text).encode();
  const std::string second = Record::decode(first).encode();
  check(first == second);
}

// For strict decoders taking bytes; Encode turns a record into text.
template <class Record, class Encode>
void strictRoundTrip(ByteView bytes, Encode encode) {
  auto decoded = Record::decode(bytes);
  if (!decoded) return;
  const std::string first = encode(*decoded);
  auto again = Record::decode(asBytes(first));
  check(static_cast<bool>(again));
  check(encode(*again) == first);
}

}  // namespace velun::fuzz

// Each target is one translation unit, so this definition appears once per program.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velun::setLogLinesMuted(true);
  return 0;
}

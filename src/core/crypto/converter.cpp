/*
 * Converts bytes to lower-case hex and parses hex back, accepting either digit case when parsing.
 */
#include "core/crypto/converter.hpp"

namespace velun {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Converter::bytesToHex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first: byte 0xA5 gives 'a' then '5'.
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string Converter::bytesToHex(std::span<const std::int8_t> bytes) {
  // Signed bytes are reinterpreted as unsigned, so -1 prints as ff.
  return bytesToHex(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Converter::bytesToHex(std::span<const std::int8_t> bytes, int /*ignored*/) {
  return bytesToHex(bytes);
}

std::optional<Bytes> Converter::parseHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // i + 1 < size stops before a lone last character, so five characters yield two bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

Bytes Converter::hexToUInt8s(std::string_view text) {
  // Any refused text collapses to an empty result here, indistinguishable from empty input.
  return parseHex(text).value_or(Bytes{});
}

SignedBytes Converter::hexToBytes(std::string_view text) {
  const Bytes bytes = hexToUInt8s(text);
  return SignedBytes(bytes.begin(), bytes.end());
}

}  // namespace velun

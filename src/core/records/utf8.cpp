/*
 * Checks UTF-8 text and splits it into code points, both by walking the text one well-formed
 * sequence at a time with sequenceLength.
 */
#include "core/records/utf8.hpp"

#include <cstdint>

namespace velun::utf8 {
namespace {

// Length of the well-formed sequence at the start of text (RFC 3629), 0 if ill-formed.
std::size_t sequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t min = 0x80, max = 0xBF;  // allowed range of the second byte
  // C0 and C1 cannot lead a sequence because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would be overlong; after ED, a second byte above 9F would
    // encode a surrogate.
    if (lead == 0xE0) min = 0xA0;
    if (lead == 0xED) max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0, a second byte below 90 is overlong; after F4, one above 8F goes past U+10FFFF.
    if (lead == 0xF0) min = 0x90;
    if (lead == 0xF4) max = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is ill-formed.
  if (text.size() < length) return 0;
  if (byte(1) < min || byte(1) > max) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::optional<std::vector<std::string_view>> codePoints(std::string_view text) {
  std::vector<std::string_view> points;
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    // One bad sequence fails the whole text; no partial list is returned.
    if (length == 0) return std::nullopt;
    points.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return points;
}

bool isValid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace velun::utf8

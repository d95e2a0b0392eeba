/*
 * Builds a version 4 UUID from 16 secure random bytes and forces the version and variant bits. It
 * then prints each byte as two upper-case hex digits, high nibble first. Dashes go before bytes 4,
 * 6, 8 and 10, which gives 36 characters.
 */
#include "core/records/random_uuid.hpp"

#include <array>

#include "core/crypto/secure_random.hpp"

namespace velun {

std::string randomUuidString() {
  std::array<std::uint8_t, 16> bytes{};
  SecureRandom::fill(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace velun

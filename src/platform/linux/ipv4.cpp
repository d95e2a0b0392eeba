/*
 * Parses and prints IPv4 addresses and prefixes with inet_pton and inet_ntop. It also turns a
 * dotted subnet mask into a prefix length.
 */
#include "platform/linux/ipv4.hpp"

#include <arpa/inet.h>

#include <bit>
#include <charconv>

namespace velun::platform {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  // inet_pton wants a terminated string and accepts only the strict dotted quad.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // The zeroed buffer is one byte longer than the longest accepted text, so the copy always ends
  // with a terminator.
  char buffer[16] = {};
  text.copy(buffer, text.size());
  Ipv4Address address;
  if (::inet_pton(AF_INET, buffer, address.octets.data()) != 1) return std::nullopt;
  return address;
}

std::string Ipv4Address::toString() const {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, octets.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<Ipv4Prefix> Ipv4Prefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, substr(0, npos) passes the whole text, and the result is a host prefix (/32).
  const auto address = Ipv4Address::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return Ipv4Prefix{*address, 32};
  const auto digits = text.substr(slash + 1);
  unsigned length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || length > 32) {
    return std::nullopt;
  }
  return Ipv4Prefix{*address, static_cast<std::uint8_t>(length)};
}

std::string Ipv4Prefix::toString() const { return address.toString() + "/" + std::to_string(length); }

std::optional<std::uint8_t> prefixLengthFromMask(std::string_view mask) {
  if (mask.empty()) return 32;
  const auto parsed = Ipv4Address::parse(mask);
  if (!parsed) return std::nullopt;
  const std::uint32_t value = (std::uint32_t{parsed->octets[0]} << 24) | (std::uint32_t{parsed->octets[1]} << 16) |
                              (std::uint32_t{parsed->octets[2]} << 8) | std::uint32_t{parsed->octets[3]};
  const int ones = std::countl_one(value);
  if (std::countr_zero(value) + ones != 32 && value != 0) return std::nullopt;
  return static_cast<std::uint8_t>(ones);
}

}  // namespace velun::platform

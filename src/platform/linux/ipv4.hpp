#pragma once
// IPv4 addresses and prefixes as values, parsed and printed in dotted-quad text.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velun::platform {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};  // network byte order

  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string toString() const;
  bool isUnspecified() const { return octets == std::array<std::uint8_t, 4>{}; }
  auto operator<=>(const Ipv4Address&) const = default;
};

struct Ipv4Prefix {
  Ipv4Address address;
  std::uint8_t length = 32;

  // "a.b.c.d/n" or a bare address (a host prefix).
  static std::optional<Ipv4Prefix> parse(std::string_view text);
  static Ipv4Prefix defaultRoute() { return {{}, 0}; }
  std::string toString() const;
  bool isDefault() const { return length == 0; }
  auto operator<=>(const Ipv4Prefix&) const = default;
};

// The prefix length of a dotted subnet mask such as "255.255.255.0". An empty
// mask means a host address (32): the tunnel address is point to point.
// Masks with holes ("255.0.255.0") are rejected.
std::optional<std::uint8_t> prefixLengthFromMask(std::string_view mask);

}  // namespace velun::platform

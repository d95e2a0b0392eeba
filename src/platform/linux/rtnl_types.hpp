#pragma once
// What Velun installs in the kernel's routing configuration, as plain values.
#include <compare>
#include <cstdint>
#include <optional>

#include "platform/linux/ipv4.hpp"

namespace velun::platform {

inline constexpr std::uint32_t kMainTable = 254;

struct RouteSpec {
  Ipv4Prefix destination;
  std::uint32_t table = kMainTable;
  int oif = 0;                         // 0: let the kernel pick from the gateway
  std::optional<Ipv4Address> gateway;  // none: a device route
  auto operator<=>(const RouteSpec&) const = default;
};

struct RuleSpec {
  std::uint32_t priority = 0;
  std::uint32_t table = kMainTable;
  std::optional<std::uint32_t> fwmark;  // matched with mask 0xffffffff
  bool invert = false;                  // "not fwmark M"
  std::optional<std::uint32_t> suppressPrefixLength;
  auto operator<=>(const RuleSpec&) const = default;
};

enum class RtnlOp { add, remove };

}  // namespace velun::platform

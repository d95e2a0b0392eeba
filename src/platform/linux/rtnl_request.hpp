#pragma once
// Builders of rtnetlink requests. Pure: each returns one netlink message with
// sequence number 0; the channel that sends it numbers it.
#include <cstdint>
#include <optional>

#include "core/base/bytes.hpp"
#include "platform/linux/rtnl_types.hpp"

namespace velun::platform::rtnl {

Bytes addressRequest(RtnlOp op, int ifindex, const Ipv4Prefix& prefix);
Bytes linkRequest(int ifindex, std::optional<std::uint32_t> mtu, std::optional<bool> up);
Bytes routeRequest(RtnlOp op, const RouteSpec& route);
Bytes ruleRequest(RtnlOp op, const RuleSpec& rule);
// The route the kernel would pick for a packet to `destination` carrying `mark`.
Bytes routeGetRequest(Ipv4Address destination, std::uint32_t mark);
Bytes linkDumpRequest();
Bytes ipv4RouteDumpRequest();

}  // namespace velun::platform::rtnl

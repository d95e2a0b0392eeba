#pragma once
// Decoders of rtnetlink messages: bounds-checked, no alignment assumptions, so
// that any byte string (a kernel reply, a recorded request, fuzz input) is safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "platform/linux/rtnl_types.hpp"

namespace velun::platform::rtnl {

struct MessageView {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  ByteView payload;  // everything after the netlink header, within its length
};

// The messages of one receive buffer, in order; stops at the first malformed one.
std::vector<MessageView> splitMessages(ByteView buffer);
std::optional<MessageView> parseMessage(ByteView bytes);

struct LinkInfo {
  int index = 0;
  std::string name;
  std::uint32_t flags = 0;     // IFF_*
  std::uint16_t type = 0;      // ARPHRD_*
  std::uint8_t operState = 0;  // IF_OPER_*
  std::uint32_t mtu = 0;
};

struct RouteInfo {
  std::uint8_t family = 0;
  std::uint8_t type = 0;  // RTN_*
  std::uint32_t table = 0;
  Ipv4Prefix destination;
  std::optional<Ipv4Address> gateway;
  std::vector<int> oifs;  // several for a multipath route
  std::optional<std::uint32_t> mark;
};

struct AddressInfo {
  int index = 0;
  std::uint8_t family = 0;
  Ipv4Prefix prefix;
};

std::optional<LinkInfo> parseLink(const MessageView& message);
std::optional<RouteInfo> parseRoute(const MessageView& message);
std::optional<AddressInfo> parseAddress(const MessageView& message);
std::optional<RuleSpec> parseRule(const MessageView& message);
// The errno of an NLMSG_ERROR message (0 for an acknowledgement).
std::optional<int> parseErrorCode(const MessageView& message);

}  // namespace velun::platform::rtnl

/*
 * Decodes rtnetlink messages from raw bytes into plain structs. parseMessage checks the netlink
 * header and exposes the payload, splitMessages walks a receive buffer one message at a time, and
 * each parse function reads its fixed family header and then the attribute list that attributesOf
 * gathers into a map by type. Every read goes through load only after a length check, so truncated
 * or unaligned input gives nullopt or fewer fields instead of reading past the span. An attribute
 * that is absent or too short leaves its field at the default.
 */
#include "platform/linux/rtnl_parse.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <map>

namespace velun::platform::rtnl {
namespace {

constexpr std::size_t kNetlinkHeaderSize = 16;
constexpr std::size_t kAttributeHeaderSize = 4;

// Rounds up to a multiple of 4, the netlink alignment: 5 becomes 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <class T>
T load(ByteView bytes, std::size_t offset) {
  // memcpy avoids assuming that the bytes are aligned for T; the caller must already have checked
  // that offset plus sizeof(T) fits.
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

using Attributes = std::map<std::uint16_t, ByteView>;

// Attributes after a fixed header of `fixedSize` bytes; a later duplicate wins.
Attributes attributesOf(ByteView payload, std::size_t fixedSize) {
  Attributes out;
  std::size_t offset = align4(fixedSize);
  // Each attribute starts with a 2-byte length that counts its own 4-byte header, then a 2-byte
  // type. A length of 6 holds 2 data bytes and moves the offset by 8. A length below 4 or past the
  // payload ends the walk, keeping what was read so far.
  while (offset + kAttributeHeaderSize <= payload.size()) {
    const auto length = load<std::uint16_t>(payload, offset);
    // NLA_TYPE_MASK clears the nested and byte-order flag bits, so lookups use the bare type.
    const auto type = static_cast<std::uint16_t>(load<std::uint16_t>(payload, offset + 2) & NLA_TYPE_MASK);
    if (length < kAttributeHeaderSize || offset + length > payload.size()) break;
    out[type] = payload.subspan(offset + kAttributeHeaderSize, length - kAttributeHeaderSize);
    offset += align4(length);
  }
  return out;
}

std::optional<std::uint32_t> u32(const Attributes& attributes, std::uint16_t type) {
  const auto it = attributes.find(type);
  if (it == attributes.end() || it->second.size() < 4) return std::nullopt;
  return load<std::uint32_t>(it->second, 0);
}

std::optional<Ipv4Address> ipv4(const Attributes& attributes, std::uint16_t type) {
  const auto it = attributes.find(type);
  // Only exactly 4 bytes count as an IPv4 address, so a 16-byte IPv6 value yields nullopt.
  if (it == attributes.end() || it->second.size() != 4) return std::nullopt;
  Ipv4Address address;
  std::memcpy(address.octets.data(), it->second.data(), 4);
  return address;
}

// RTA_MULTIPATH holds a run of rtnexthop records, each with its own length and padded to 4 bytes;
// only each one's interface index is kept.
std::vector<int> multipathOifs(ByteView nexthops) {
  std::vector<int> oifs;
  std::size_t offset = 0;
  while (offset + sizeof(rtnexthop) <= nexthops.size()) {
    const auto hop = load<rtnexthop>(nexthops, offset);
    if (hop.rtnh_len < sizeof(rtnexthop) || offset + hop.rtnh_len > nexthops.size()) break;
    oifs.push_back(hop.rtnh_ifindex);
    offset += align4(hop.rtnh_len);
  }
  return oifs;
}

}  // namespace

std::optional<MessageView> parseMessage(ByteView bytes) {
  if (bytes.size() < kNetlinkHeaderSize) return std::nullopt;
  const auto header = load<nlmsghdr>(bytes, 0);
  // nlmsg_len counts the header itself, so it must be at least 16 and within the given bytes;
  // bytes beyond it are left out of the payload.
  if (header.nlmsg_len < kNetlinkHeaderSize || header.nlmsg_len > bytes.size()) return std::nullopt;
  return MessageView{header.nlmsg_type, header.nlmsg_flags,
                     bytes.subspan(kNetlinkHeaderSize, header.nlmsg_len - kNetlinkHeaderSize)};
}

std::vector<MessageView> splitMessages(ByteView buffer) {
  std::vector<MessageView> messages;
  std::size_t offset = 0;
  while (offset < buffer.size()) {
    const auto message = parseMessage(buffer.subspan(offset));
    if (!message) break;
    messages.push_back(*message);
    // The next message starts at this one's length rounded up to 4: a 21-byte payload gives 16 +
    // 21 = 37, which moves the offset by 40.
    offset += align4(kNetlinkHeaderSize + message->payload.size());
  }
  return messages;
}

std::optional<LinkInfo> parseLink(const MessageView& message) {
  if (message.payload.size() < sizeof(ifinfomsg)) return std::nullopt;
  const auto ifi = load<ifinfomsg>(message.payload, 0);
  const auto attributes = attributesOf(message.payload, sizeof(ifinfomsg));
  LinkInfo link;
  link.index = ifi.ifi_index;
  link.flags = ifi.ifi_flags;
  link.type = ifi.ifi_type;
  if (const auto it = attributes.find(IFLA_IFNAME); it != attributes.end()) {
    const auto* text = static_cast<const char*>(static_cast<const void*>(it->second.data()));
    // strnlen stops at the NUL or at the attribute's end, so a name without a terminator is still
    // bounded.
    link.name.assign(text, strnlen(text, it->second.size()));
  }
  if (const auto it = attributes.find(IFLA_OPERSTATE); it != attributes.end() && !it->second.empty()) {
    link.operState = it->second[0];
  }
  link.mtu = u32(attributes, IFLA_MTU).value_or(0);
  return link;
}

std::optional<RouteInfo> parseRoute(const MessageView& message) {
  if (message.payload.size() < sizeof(rtmsg)) return std::nullopt;
  const auto rtm = load<rtmsg>(message.payload, 0);
  const auto attributes = attributesOf(message.payload, sizeof(rtmsg));
  RouteInfo route;
  route.family = rtm.rtm_family;
  route.type = rtm.rtm_type;
  // RTA_TABLE carries the full 32-bit table id; the one-byte rtm_table is used only when that
  // attribute is absent, since ids above 255 do not fit in it.
  route.table = u32(attributes, RTA_TABLE).value_or(rtm.rtm_table);
  // A prefix length above 32 cannot be IPv4, so the whole route is rejected.
  if (rtm.rtm_dst_len > 32) return std::nullopt;
  route.destination.length = rtm.rtm_dst_len;
  if (const auto dst = ipv4(attributes, RTA_DST)) route.destination.address = *dst;
  route.gateway = ipv4(attributes, RTA_GATEWAY);
  // A single-path route names its interface in RTA_OIF and a multipath route lists them in
  // RTA_MULTIPATH; both are appended, in that order.
  if (const auto oif = u32(attributes, RTA_OIF)) route.oifs.push_back(static_cast<int>(*oif));
  if (const auto it = attributes.find(RTA_MULTIPATH); it != attributes.end()) {
    const auto hops = multipathOifs(it->second);
    route.oifs.insert(route.oifs.end(), hops.begin(), hops.end());
  }
  route.mark = u32(attributes, RTA_MARK);
  return route;
}

std::optional<AddressInfo> parseAddress(const MessageView& message) {
  if (message.payload.size() < sizeof(ifaddrmsg)) return std::nullopt;
  const auto ifa = load<ifaddrmsg>(message.payload, 0);
  const auto attributes = attributesOf(message.payload, sizeof(ifaddrmsg));
  if (ifa.ifa_prefixlen > 32) return std::nullopt;
  AddressInfo address;
  address.index = static_cast<int>(ifa.ifa_index);
  address.family = ifa.ifa_family;
  address.prefix.length = ifa.ifa_prefixlen;
  // IFA_LOCAL, the interface's own address, is preferred; IFA_ADDRESS, which holds the peer on
  // point-to-point links, is the fallback.
  if (const auto local = ipv4(attributes, IFA_LOCAL)) {
    address.prefix.address = *local;
  } else if (const auto peer = ipv4(attributes, IFA_ADDRESS)) {
    address.prefix.address = *peer;
  }
  return address;
}

std::optional<RuleSpec> parseRule(const MessageView& message) {
  if (message.payload.size() < sizeof(fib_rule_hdr)) return std::nullopt;
  const auto frh = load<fib_rule_hdr>(message.payload, 0);
  const auto attributes = attributesOf(message.payload, sizeof(fib_rule_hdr));
  RuleSpec rule;
  rule.priority = u32(attributes, FRA_PRIORITY).value_or(0);
  rule.table = u32(attributes, FRA_TABLE).value_or(frh.table);
  rule.fwmark = u32(attributes, FRA_FWMARK);
  rule.invert = (frh.flags & FIB_RULE_INVERT) != 0;
  rule.suppressPrefixLength = u32(attributes, FRA_SUPPRESS_PREFIXLEN);
  return rule;
}

std::optional<int> parseErrorCode(const MessageView& message) {
  if (message.type != NLMSG_ERROR || message.payload.size() < sizeof(int)) return std::nullopt;
  const int negated = load<int>(message.payload, 0);
  // The kernel sends the error negated, and 0 is an acknowledgement. INT_MIN has no positive
  // counterpart in int, so it is rejected instead of negated.
  if (negated == std::numeric_limits<int>::min()) return std::nullopt;
  return -negated;
}

}  // namespace velun::platform::rtnl

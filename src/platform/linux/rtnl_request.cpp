/*
 * Builds rtnetlink requests as byte strings, without sending them: address, link, route and rule
 * changes, one route lookup, and two dumps. Each builder starts a MessageBuilder, which lays down
 * the netlink header with NLM_F_REQUEST, fills the family header that extraHeader returns, and
 * appends attributes through libmnl. finish then copies out exactly nlmsg_len bytes, the same form
 * that rtnl_parse and describeRequest read back.
 */
#include "platform/linux/rtnl_request.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace velun::platform::rtnl {
namespace {

// Every request here is a header, a family header and a few small attributes, well below 512
// bytes.
constexpr std::size_t kBufferSize = 512;

// A zeroed, aligned buffer that the message is built in and then trimmed to its length.
class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint16_t flags) {
    // mnl_nlmsg_put_header sets nlmsg_len to the header size, and each later put grows it, which
    // finish relies on.
    header_ = mnl_nlmsg_put_header(storage_);
    header_->nlmsg_type = type;
    header_->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  }

  template <class T>
  T* extraHeader() {
    // The family header must come before any attribute, because each put appends at the current
    // nlmsg_len.
    return static_cast<T*>(mnl_nlmsg_put_extra_header(header_, sizeof(T)));
  }

  nlmsghdr* header() { return header_; }

  Bytes finish() const {
    const auto* bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(storage_));
    return Bytes(bytes, bytes + header_->nlmsg_len);
  }

 private:
  // Zeroed storage leaves every field and padding byte that is not set at 0.
  alignas(8) unsigned char storage_[kBufferSize] = {};
  nlmsghdr* header_;
};

void putAddress(nlmsghdr* header, std::uint16_t type, const Ipv4Address& address) {
  mnl_attr_put(header, type, address.octets.size(), address.octets.data());
}

std::uint16_t createFlags(RtnlOp op, bool replace) {
  if (op == RtnlOp::remove) return NLM_F_ACK;
  // Adds always create, and with replace an equal existing object is overwritten; with NLM_F_EXCL
  // the kernel refuses a duplicate. Removals only ask for an acknowledgement.
  return static_cast<std::uint16_t>(NLM_F_ACK | NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL));
}

}  // namespace

Bytes addressRequest(RtnlOp op, int ifindex, const Ipv4Prefix& prefix) {
  MessageBuilder message(op == RtnlOp::add ? std::uint16_t{RTM_NEWADDR} : std::uint16_t{RTM_DELADDR}, createFlags(op, true));
  auto* ifa = message.extraHeader<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = prefix.length;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<std::uint32_t>(ifindex);
  putAddress(message.header(), IFA_LOCAL, prefix.address);
  putAddress(message.header(), IFA_ADDRESS, prefix.address);
  return message.finish();
}

Bytes linkRequest(int ifindex, std::optional<std::uint32_t> mtu, std::optional<bool> up) {
  MessageBuilder message(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = message.extraHeader<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // ifi_change limits the change to IFF_UP, so the interface's other flags stay as they are;
  // without `up` only the MTU can change.
  if (up) {
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = *up ? unsigned{IFF_UP} : 0u;
  }
  if (mtu) mnl_attr_put_u32(message.header(), IFLA_MTU, *mtu);
  return message.finish();
}

Bytes routeRequest(RtnlOp op, const RouteSpec& route) {
  MessageBuilder message(op == RtnlOp::add ? std::uint16_t{RTM_NEWROUTE} : std::uint16_t{RTM_DELROUTE}, createFlags(op, true));
  auto* rtm = message.extraHeader<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = route.destination.length;
  // rtm_table holds one byte, so a table of 256 or more is sent there as RT_TABLE_UNSPEC and in
  // full in RTA_TABLE below.
  rtm->rtm_table = route.table < 256 ? static_cast<std::uint8_t>(route.table) : std::uint8_t{RT_TABLE_UNSPEC};
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  if (op == RtnlOp::remove) {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // matches a route of any scope
  } else {
    // A route through a gateway has universe scope; a route straight out of an interface has link
    // scope.
    rtm->rtm_scope = route.gateway ? std::uint8_t{RT_SCOPE_UNIVERSE} : std::uint8_t{RT_SCOPE_LINK};
  }
  mnl_attr_put_u32(message.header(), RTA_TABLE, route.table);
  if (route.destination.length > 0) putAddress(message.header(), RTA_DST, route.destination.address);
  if (route.gateway) putAddress(message.header(), RTA_GATEWAY, *route.gateway);
  if (route.oif > 0) mnl_attr_put_u32(message.header(), RTA_OIF, static_cast<std::uint32_t>(route.oif));
  return message.finish();
}

Bytes ruleRequest(RtnlOp op, const RuleSpec& rule) {
  MessageBuilder message(op == RtnlOp::add ? std::uint16_t{RTM_NEWRULE} : std::uint16_t{RTM_DELRULE}, createFlags(op, false));
  auto* frh = message.extraHeader<fib_rule_hdr>();
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  frh->table = rule.table < 256 ? static_cast<std::uint8_t>(rule.table) : std::uint8_t{RT_TABLE_UNSPEC};
  if (rule.invert) frh->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(message.header(), FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(message.header(), FRA_TABLE, rule.table);
  if (rule.fwmark) {
    mnl_attr_put_u32(message.header(), FRA_FWMARK, *rule.fwmark);
    // An all-ones mask makes the rule compare the whole mark value.
    mnl_attr_put_u32(message.header(), FRA_FWMASK, 0xffffffffu);
  }
  if (rule.suppressPrefixLength) {
    mnl_attr_put_u32(message.header(), FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
  }
  return message.finish();
}

Bytes routeGetRequest(Ipv4Address destination, std::uint32_t mark) {
  // This is a lookup, not a change, so there is no NLM_F_ACK; the kernel answers with the route
  // itself.
  MessageBuilder message(RTM_GETROUTE, 0);
  auto* rtm = message.extraHeader<rtmsg>();
  rtm->rtm_family = AF_INET;
  // A /32 asks for the route to that one address. A mark of 0 is left out, which gives the lookup
  // for an unmarked packet.
  rtm->rtm_dst_len = 32;
  putAddress(message.header(), RTA_DST, destination);
  if (mark != 0) mnl_attr_put_u32(message.header(), RTA_MARK, mark);
  return message.finish();
}

Bytes linkDumpRequest() {
  MessageBuilder message(RTM_GETLINK, NLM_F_DUMP);
  message.extraHeader<rtgenmsg>()->rtgen_family = AF_UNSPEC;
  return message.finish();
}

Bytes ipv4RouteDumpRequest() {
  MessageBuilder message(RTM_GETROUTE, NLM_F_DUMP);
  message.extraHeader<rtmsg>()->rtm_family = AF_INET;
  return message.finish();
}

}  // namespace velun::platform::rtnl

/*
 * Turns one rtnetlink request into an ip-style line. describeRequest checks the netlink header and
 * dispatches on the message type, and each describer decodes through rtnl_parse, so the text shows
 * what the bytes actually hold. Interfaces appear as their index, and undecodable input yields a
 * short fixed word instead of failing.
 */
#include "platform/linux/rtnl_describe.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstring>

#include "platform/linux/rtnl_parse.hpp"

namespace velun::platform::rtnl {
namespace {

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

std::string tableName(std::uint32_t table) {
  // kMainTable prints as "main"; any other table prints as its decimal number.
  return table == kMainTable ? std::string("main") : std::to_string(table);
}

// Every type other than the add type reads as "del", which is why describeRoute handles
// RTM_GETROUTE before calling this.
std::string verb(std::uint16_t type, std::uint16_t addType) { return type == addType ? "add" : "del"; }

std::string describeLink(const MessageView& message) {
  const auto link = parseLink(message);
  if (!link || message.payload.size() < sizeof(ifinfomsg)) return "link malformed";
  ifinfomsg ifi{};
  // The ifinfomsg is copied again because ifi_change, which says which flags the request sets, is
  // not kept in LinkInfo.
  std::memcpy(&ifi, message.payload.data(), sizeof ifi);
  std::string text = "link set dev " + std::to_string(link->index);
  if (link->mtu != 0) text += " mtu " + std::to_string(link->mtu);
  // Up or down is printed only when the request changes IFF_UP; a request that only sets the MTU
  // shows no state.
  if (ifi.ifi_change & IFF_UP) text += (ifi.ifi_flags & IFF_UP) ? " up" : " down";
  return text;
}

std::string describeAddress(const MessageView& message) {
  const auto address = parseAddress(message);
  if (!address) return "addr malformed";
  return "addr " + verb(message.type, RTM_NEWADDR) + " " + address->prefix.toString() + " dev " +
         std::to_string(address->index);
}

std::string describeRoute(const MessageView& message) {
  const auto route = parseRoute(message);
  if (!route) return "route malformed";
  if (message.type == RTM_GETROUTE) {
    // A GETROUTE with NLM_F_DUMP asks for the whole table, not for the route to one address.
    if (message.flags & NLM_F_DUMP) return "route dump";
    std::string text = "route get " + route->destination.address.toString();
    if (route->mark) text += " mark " + hex(*route->mark);
    return text;
  }
  std::string text = "route " + verb(message.type, RTM_NEWROUTE) + " " + route->destination.toString();
  if (route->gateway) text += " via " + route->gateway->toString();
  for (const int oif : route->oifs) text += " dev " + std::to_string(oif);
  return text + " table " + tableName(route->table);
}

std::string describeRule(const MessageView& message) {
  const auto rule = parseRule(message);
  if (!rule) return "rule malformed";
  std::string text = "rule " + verb(message.type, RTM_NEWRULE);
  // With invert set the rule matches packets that lack the mark, printed as "not fwmark".
  if (rule->fwmark) text += std::string(rule->invert ? " not" : "") + " fwmark " + hex(*rule->fwmark);
  text += " table " + tableName(rule->table);
  if (rule->suppressPrefixLength) text += " suppress_prefixlength " + std::to_string(*rule->suppressPrefixLength);
  return text + " priority " + std::to_string(rule->priority);
}

}  // namespace

std::string describeRequest(ByteView bytes) {
  const auto message = parseMessage(bytes);
  if (!message) return "malformed";
  switch (message->type) {
    case RTM_NEWLINK: return describeLink(*message);
    case RTM_GETLINK: return "link dump";
    case RTM_NEWADDR:
    case RTM_DELADDR: return describeAddress(*message);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_GETROUTE: return describeRoute(*message);
    case RTM_NEWRULE:
    case RTM_DELRULE: return describeRule(*message);
    default: return "netlink type " + std::to_string(message->type);
  }
}

}  // namespace velun::platform::rtnl

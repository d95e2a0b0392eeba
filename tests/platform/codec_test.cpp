// Addresses, rtnetlink requests and replies, the applied-state file and the
// leak-guard ruleset: pure code, checked with byte strings and text.
#include <gtest/gtest.h>

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/rtnetlink.h>

#include "platform/linux/applied_state.hpp"
#include "platform/linux/firewall.hpp"
#include "platform/linux/ipv4.hpp"
#include "platform/linux/rtnl_describe.hpp"
#include "platform/linux/rtnl_parse.hpp"
#include "platform/linux/rtnl_request.hpp"

namespace velun::platform {
namespace {

// Both helpers dereference the parse result, so they are only used on text that is known to be
// valid.
Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }
Ipv4Prefix prefix(const char* text) { return *Ipv4Prefix::parse(text); }

// Rejected inputs cover an octet over 255, missing or extra parts, trailing whitespace, a leading
// zero, letters and the empty string.
TEST(Ipv4Text, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const auto& c : {Case{"100.64.0.2", true}, Case{"0.0.0.0", true}, Case{"255.255.255.255", true},
                        Case{"256.1.1.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4 ", false}, Case{"", false},
                        Case{"01.2.3.4", false}, Case{"1.2.3.4.5", false}, Case{"a.b.c.d", false}}) {
    EXPECT_EQ(Ipv4Address::parse(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(ip("100.64.0.2").toString(), "100.64.0.2");
}

TEST(Ipv4Text, PrefixesAndMasks) {
  EXPECT_EQ(prefix("10.0.0.0/8").length, 8);
  // A prefix written without a length is taken as /32. A length over 32, an empty length or
  // trailing characters make the parse fail.
  EXPECT_EQ(prefix("10.0.0.1").length, 32);
  EXPECT_FALSE(Ipv4Prefix::parse("10.0.0.0/33"));
  EXPECT_FALSE(Ipv4Prefix::parse("10.0.0.0/"));
  EXPECT_FALSE(Ipv4Prefix::parse("10.0.0.0/8x"));
  struct Case {
    const char* mask;
    std::optional<std::uint8_t> length;
  };
  for (const auto& c : {Case{"", 32}, Case{"255.255.255.255", 32}, Case{"255.255.255.0", 24}, Case{"255.192.0.0", 10},
                        Case{"0.0.0.0", 0}, Case{"255.0.255.0", std::nullopt}, Case{"0.255.255.255", std::nullopt},
                        Case{"junk", std::nullopt}}) {
    EXPECT_EQ(prefixLengthFromMask(c.mask), c.length) << "mask '" << c.mask << "'";
  }
}

TEST(RtnlRequests, DescribeAsIpCommands) {
  // RouteSpec fields are destination, table, output device and optional gateway.
  const RouteSpec tunnelDefault{Ipv4Prefix::defaultRoute(), 22085, 7, std::nullopt};
  const RouteSpec relayHost{prefix("203.0.113.1/32"), kMainTable, 2, ip("10.0.0.1")};
  // The fields are priority, table, mark, an inversion flag and a suppressed prefix length. Here
  // an inverted mark match produces the "not fwmark" text.
  RuleSpec notMarked{5209, 22085, 0x5645, true, std::nullopt};
  // No mark, and suppress_prefixlength 0 on the main table.
  RuleSpec suppress{5208, kMainTable, std::nullopt, false, 0};
  struct Case {
    Bytes request;
    const char* line;
  };
  const Case cases[] = {
      {rtnl::addressRequest(RtnlOp::add, 7, prefix("100.64.0.2/32")), "addr add 100.64.0.2/32 dev 7"},
      {rtnl::addressRequest(RtnlOp::remove, 7, prefix("100.64.0.2/10")), "addr del 100.64.0.2/10 dev 7"},
      {rtnl::linkRequest(7, 1400, true), "link set dev 7 mtu 1400 up"},
      {rtnl::linkRequest(7, std::nullopt, false), "link set dev 7 down"},
      {rtnl::routeRequest(RtnlOp::add, tunnelDefault), "route add 0.0.0.0/0 dev 7 table 22085"},
      {rtnl::routeRequest(RtnlOp::remove, relayHost), "route del 203.0.113.1/32 via 10.0.0.1 dev 2 table main"},
      {rtnl::ruleRequest(RtnlOp::add, notMarked), "rule add not fwmark 0x5645 table 22085 priority 5209"},
      {rtnl::ruleRequest(RtnlOp::remove, suppress), "rule del table main suppress_prefixlength 0 priority 5208"},
      {rtnl::routeGetRequest(ip("203.0.113.1"), 0x5645), "route get 203.0.113.1 mark 0x5645"},
      {rtnl::linkDumpRequest(), "link dump"},
      {rtnl::ipv4RouteDumpRequest(), "route dump"},
  };
  // Each request is built, then described. A removal prints "del", table 254 prints as "main", and
  // a link request with no MTU that sets the link down prints only "down".
  for (const auto& c : cases) EXPECT_EQ(rtnl::describeRequest(c.request), c.line);
}

TEST(RtnlRequests, RuleRequestBytes) {
  // nlmsghdr(16) | fib_rule_hdr(12) | FRA_PRIORITY | FRA_TABLE | FRA_FWMARK | FRA_FWMASK, all u32 attributes.
  const Bytes expected = {
      0x3c, 0, 0, 0, 0x20, 0, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0,  // len 60, RTM_NEWRULE, REQUEST|ACK|EXCL|CREATE
      0x02, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0,                  // AF_INET, table 0 (in attr), TO_TBL, flags
      0x08, 0, 0x06, 0, 0x59, 0x14, 0, 0,                        // FRA_PRIORITY 5209
      0x08, 0, 0x0f, 0, 0x45, 0x56, 0, 0,                        // FRA_TABLE 22085
      0x08, 0, 0x0a, 0, 0x45, 0x56, 0, 0,                        // FRA_FWMARK 0x5645
      0x08, 0, 0x10, 0, 0xff, 0xff, 0xff, 0xff,                  // FRA_FWMASK
  };
  // The same kind of rule as notMarked but without inversion. It is compared byte for byte against
  // the layout above.
  Bytes request = rtnl::ruleRequest(RtnlOp::add, {5209, 22085, 0x5645, false, std::nullopt});
  EXPECT_EQ(request, expected);
}

TEST(RtnlParse, RouteReplyWithGatewayAndOutputInterface) {
  // The request bytes serve as a reply, so the parser must read the layout that the builder
  // writes.
  const auto bytes = rtnl::routeRequest(RtnlOp::add, {prefix("203.0.113.1/32"), kMainTable, 3, ip("10.9.0.1")});
  const auto message = rtnl::parseMessage(bytes);
  ASSERT_TRUE(message);
  const auto route = rtnl::parseRoute(*message);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->destination, prefix("203.0.113.1/32"));
  EXPECT_EQ(route->gateway, ip("10.9.0.1"));
  EXPECT_EQ(route->oifs, std::vector<int>{3});
  EXPECT_EQ(route->table, kMainTable);
}

// Every strict prefix of a valid message must be reported as malformed, from zero bytes up to one
// short of the full length.
TEST(RtnlParse, TruncatedOrLyingLengthsAreRejectedNotRead) {
  const auto bytes = rtnl::routeRequest(RtnlOp::add, {prefix("10.0.0.0/8"), kMainTable, 3, std::nullopt});
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Bytes truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(rtnl::describeRequest(truncated), "malformed") << cut;
  }
  Bytes lying = bytes;
  lying[0] = 0xff;  // a length beyond the buffer
  EXPECT_EQ(rtnl::describeRequest(lying), "malformed");
  Bytes badAttribute = bytes;
  badAttribute[16 + 12] = 0xf0;  // first attribute claims 240 bytes: attributes stop there
  EXPECT_EQ(rtnl::describeRequest(badAttribute), "route add 0.0.0.0/8 table main");
}

TEST(RtnlParse, SplitsAMultiMessageBuffer) {
  auto buffer = rtnl::linkRequest(1, 1500, true);
  const auto second = rtnl::linkRequest(2, std::nullopt, true);
  buffer.insert(buffer.end(), second.begin(), second.end());
  // The buffer holds two link messages back to back. Each message's own length field marks where
  // the next one begins.
  const auto messages = rtnl::splitMessages(buffer);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(rtnl::parseLink(messages[1])->index, 2);
}

// Every field is filled in, including one route with a gateway and both kinds of rule, so the
// round trip exercises each field's encoding.
AppliedState sampleState() {
  AppliedState state;
  state.interfaceName = "velun0";
  state.interfaceIndex = 7;
  state.addresses = {prefix("100.64.0.2/32")};
  state.routes = {{Ipv4Prefix::defaultRoute(), 22085, 7, std::nullopt}, {prefix("203.0.113.1/32"), 254, 2, ip("10.0.0.1")}};
  state.rules = {{5208, 254, std::nullopt, false, 0}, {5209, 22085, 0x5645, true, std::nullopt}};
  state.previousSrcValidMark = "0";
  state.firewall = true;
  state.dnsBackend = "file";
  return state;
}

TEST(AppliedStateFile, RoundTrips) {
  const auto state = sampleState();
  const auto decoded = decodeAppliedState(encodeAppliedState(state));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, state);
}

TEST(AppliedStateFile, RejectsDamagedFiles) {
  const std::string good = encodeAppliedState(sampleState());
  // Replaces the first occurrence of a piece of the good encoding. The piece must be present, or
  // replace throws out_of_range.
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Covers empty text, a JSON array, a half-written file, an unknown version, a /40 prefix, a
  // negative or oversized table, a firewall flag given as a string, an unparsable gateway and a
  // negative index.
  for (const auto& text : {std::string(""), std::string("[]"), good.substr(0, good.size() / 2),
                           replaced("\"version\": 1", "\"version\": 2"),
                           replaced("\"100.64.0.2/32\"", "\"100.64.0.2/40\""),
                           replaced("\"table\": 22085", "\"table\": -1"),
                           replaced("\"table\": 22085", "\"table\": 99999999999"),
                           replaced("\"firewall\": true", "\"firewall\": \"yes\""),
                           replaced("\"gateway\": \"10.0.0.1\"", "\"gateway\": \"ten\""),
                           replaced("\"interfaceIndex\": 7", "\"interfaceIndex\": -7")}) {
    EXPECT_FALSE(decodeAppliedState(text)) << text;
  }
}

TEST(LeakGuard, ReplacesTheWholeTableAndListsTheTunnelDnsServers) {
  LeakGuardConfig config;
  config.tunnelInterface = "velun0";
  config.restrictDns = true;
  config.dnsServers = {ip("8.8.8.8"), ip("8.8.4.4")};
  config.routingMark = 0x5645;
  const auto script = leakGuardScript(config);
  // Adding the table before deleting it lets the delete succeed whether or not the table already
  // existed. The whole table is then defined anew in the same script.
  EXPECT_TRUE(script.starts_with("add table inet velun\ndelete table inet velun\ntable inet velun {"));
  EXPECT_NE(script.find("elements = { 8.8.8.8, 8.8.4.4 }"), std::string::npos);
  EXPECT_NE(script.find("meta nfproto ipv6 counter drop"), std::string::npos);
  EXPECT_NE(script.find("udp dport 53 oifname != \"velun0\""), std::string::npos);
  EXPECT_NE(script.find("meta mark 0x5645 accept"), std::string::npos);

  config.restrictDns = false;
  // Without restrictDns, no rule mentions port 53.
  EXPECT_EQ(leakGuardScript(config).find("dport 53"), std::string::npos);
  config.tunnelInterface = "bad\"name";
  // An interface name containing a quote is never written into the script.
  EXPECT_EQ(leakGuardScript(config).find("bad\""), std::string::npos);
  // Removal is the same add-then-delete pair, with no new definition after it.
  EXPECT_EQ(removalScript(), "add table inet velun\ndelete table inet velun\n");
}

TEST(LeakGuard, TheKillSwitchLetsOutOnlyTheTunnelLoopbackDhcpMarkedAndChosenLocalTraffic) {
  const auto has = [](const std::string& script, const std::string& part) { return script.find(part) != std::string::npos; };
  LeakGuardConfig config;
  config.block = true;
  config.routingMark = 0x5645;
  std::string script = leakGuardScript(config);
  // The kill-switch drop is the chain's last rule, directly before the closing brace.
  EXPECT_TRUE(has(script, "counter drop comment \"kill switch\"\n  }"));
  // A DHCP client's requests are let out, so the host can still get an address while blocking.
  EXPECT_TRUE(has(script, "udp sport 68 udp dport 67 accept"));
  EXPECT_TRUE(has(script, "udp dport 53 counter drop")) << "no lookups at all without a tunnel";
  EXPECT_FALSE(has(script, "ct state")) << "old flows must not go on in the clear";
  // Without allowLocalNetwork, the local-network set does not exist at all.
  EXPECT_FALSE(has(script, "local_net4"));

  config.tunnelInterface = "velun0";
  config.restrictDns = true;
  config.dnsServers = {ip("10.0.0.53")};
  config.allowLocalNetwork = true;
  config.localNetworks = {*Ipv4Prefix::parse("10.201.1.0/24")};
  script = leakGuardScript(config);
  // The set starts with link-local, local multicast and broadcast, then adds the chosen networks.
  EXPECT_TRUE(has(script, "elements = { 169.254.0.0/16, 224.0.0.0/24, 255.255.255.255/32, 10.201.1.0/24 }"));
  // The DNS rules come before the tunnel and the LAN are let through: no lookups to a LAN resolver.
  EXPECT_LT(script.find("dns leak"), script.find("oifname \"velun0\" accept"));
  // The tunnel is let through before local networks, and both come before the final drop.
  EXPECT_LT(script.find("oifname \"velun0\" accept"), script.find("ip daddr @local_net4 accept"));
  EXPECT_LT(script.find("ip daddr @local_net4 accept"), script.find("kill switch"));
  EXPECT_TRUE(has(script, "ip6 daddr fc00::/7 accept"));

  config.localNetworks = {*Ipv4Prefix::parse("10.201.1.0/24"), *Ipv4Prefix::parse("10.0.0.0/8"),
                          *Ipv4Prefix::parse("169.254.9.0/24"), *Ipv4Prefix::parse("10.0.0.0/8")};
  EXPECT_TRUE(has(leakGuardScript(config), "elements = { 169.254.0.0/16, 224.0.0.0/24, 255.255.255.255/32, 10.0.0.0/8 }")) << "no overlapping intervals";
}

}  // namespace
}  // namespace velun::platform

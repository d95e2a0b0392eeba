#include <cstdio>

#include "platform/linux/firewall.hpp"

namespace velun::platform {
namespace {

constexpr const char* kTable = "inet velun";

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

// Interface names come from the kernel (at most 15 characters, no quotes), but
// are checked anyway because they land inside a script.
std::string quoted(const std::string& name) {
  std::string safe;
  for (const char c : name) {
    if (c != '"' && c != '\\' && c >= 0x20 && c < 0x7f) safe += c;
  }
  return "\"" + safe + "\"";
}

template <typename T>
std::string elements(const std::vector<T>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i].toString();
  return text;
}

bool covers(const Ipv4Prefix& outer, const Ipv4Prefix& inner) {
  if (outer.length > inner.length) return false;
  for (std::size_t bit = 0; bit < outer.length; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((outer.address.octets[bit / 8] & mask) != (inner.address.octets[bit / 8] & mask)) return false;
  }
  return true;
}

// An interval set refuses overlapping elements: keep only the widest of nested networks.
std::vector<Ipv4Prefix> withoutNested(std::vector<Ipv4Prefix> networks) {
  std::vector<Ipv4Prefix> kept;
  for (std::size_t i = 0; i < networks.size(); ++i) {
    bool nested = false;
    for (std::size_t j = 0; j < networks.size() && !nested; ++j) {
      if (i == j) continue;
      // Of two equal ones, the first stays.
      nested = covers(networks[j], networks[i]) && (networks[j] != networks[i] || j < i);
    }
    if (!nested) kept.push_back(networks[i]);
  }
  return kept;
}

void addDnsRules(std::string& script, const LeakGuardConfig& config) {
  const bool tunnelUp = !config.tunnelInterface.empty();
  if (config.restrictDns && tunnelUp) {
    for (const char* protocol : {"udp", "tcp"}) {
      script += std::string("    ") + protocol + " dport 53 ip daddr != @tunnel_dns4 counter drop comment \"dns leak\"\n";
      script += std::string("    ") + protocol + " dport 53 oifname != " + quoted(config.tunnelInterface) +
                " counter drop comment \"dns leak\"\n";
    }
  } else if (config.block && !tunnelUp) {
    // Blocking with no tunnel: no lookup may leave, not even to a resolver on the LAN.
    script += "    udp dport 53 counter drop comment \"dns leak\"\n";
    script += "    tcp dport 53 counter drop comment \"dns leak\"\n";
  }
}

}  // namespace

std::string removalScript() {
  // "add" first so that "delete" never fails on a missing table.
  return std::string("add table ") + kTable + "\ndelete table " + kTable + "\n";
}

std::string leakGuardScript(const LeakGuardConfig& config) {
  // Deleting and re-creating the table in one script is one transaction: the
  // kernel never runs without either the old rules or the new.
  std::string script = removalScript();
  script += std::string("table ") + kTable + " {\n";
  script += "  set tunnel_dns4 {\n    type ipv4_addr\n";
  if (!config.dnsServers.empty()) script += "    elements = { " + elements(config.dnsServers) + " }\n";
  script += "  }\n";
  if (config.block && config.allowLocalNetwork) {
    script += "  set local_net4 {\n    type ipv4_addr\n    flags interval\n";
    // Link-local addresses, and multicast and broadcast that never pass a router.
    std::vector<Ipv4Prefix> networks = {*Ipv4Prefix::parse("169.254.0.0/16"), *Ipv4Prefix::parse("224.0.0.0/24"),
                                        *Ipv4Prefix::parse("255.255.255.255/32")};
    networks.insert(networks.end(), config.localNetworks.begin(), config.localNetworks.end());
    script += "    elements = { " + elements(withoutNested(networks)) + " }\n  }\n";
  }
  // Verdicts shared by the output and forward hooks. No conntrack state is
  // accepted: a flow that began outside the tunnel must not go on in the clear.
  script += "  chain leak_guard {\n";
  if (config.routingMark != 0) script += "    meta mark " + hex(config.routingMark) + " accept\n";
  script += "    oifname \"lo\" accept\n";
  if (config.block) script += "    meta nfproto ipv4 udp sport 68 udp dport 67 accept comment \"dhcp\"\n";
  script += "    meta nfproto ipv6 ip6 daddr { fe80::/10, ff02::/16 } accept\n";
  if (config.block && config.allowLocalNetwork) {
    script += "    meta nfproto ipv6 ip6 daddr fc00::/7 accept comment \"local network\"\n";
  }
  script += "    meta nfproto ipv6 counter drop comment \"ipv6 leak\"\n";
  addDnsRules(script, config);
  if (config.block) {
    if (!config.tunnelInterface.empty()) script += "    oifname " + quoted(config.tunnelInterface) + " accept\n";
    if (config.allowLocalNetwork) script += "    ip daddr @local_net4 accept comment \"local network\"\n";
    script += "    counter drop comment \"kill switch\"\n";
  }
  script += "  }\n";
  script += "  chain output {\n    type filter hook output priority filter; policy accept;\n    jump leak_guard\n  }\n";
  script += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n    jump leak_guard\n  }\n";
  script += "}\n";
  return script;
}

}  // namespace velun::platform

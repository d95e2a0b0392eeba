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

}  // namespace

std::string removalScript() {
  // "add" first so that "delete" never fails on a missing table.
  return std::string("add table ") + kTable + "\ndelete table " + kTable + "\n";
}

std::string leakGuardScript(const LeakGuardConfig& config) {
  std::string script = removalScript();
  script += std::string("table ") + kTable + " {\n";
  script += "  set tunnel_dns4 {\n    type ipv4_addr\n";
  if (!config.dnsServers.empty()) {
    script += "    elements = { ";
    for (std::size_t i = 0; i < config.dnsServers.size(); ++i) {
      script += (i ? ", " : "") + config.dnsServers[i].toString();
    }
    script += " }\n";
  }
  script += "  }\n";
  // Verdicts shared by every hook; a kill switch adds its own chain beside it.
  script += "  chain leak_guard {\n";
  if (config.routingMark != 0) script += "    meta mark " + hex(config.routingMark) + " accept\n";
  script += "    oifname \"lo\" accept\n";
  script += "    meta nfproto ipv6 ip6 daddr { fe80::/10, ff02::/16 } accept\n";
  script += "    meta nfproto ipv6 counter drop comment \"ipv6 leak\"\n";
  if (config.restrictDns) {
    script += "    udp dport 53 ip daddr != @tunnel_dns4 counter drop comment \"dns leak\"\n";
    script += "    tcp dport 53 ip daddr != @tunnel_dns4 counter drop comment \"dns leak\"\n";
  }
  if (config.restrictDns && !config.tunnelInterface.empty()) {
    script += "    udp dport 53 oifname != " + quoted(config.tunnelInterface) + " counter drop comment \"dns leak\"\n";
    script += "    tcp dport 53 oifname != " + quoted(config.tunnelInterface) + " counter drop comment \"dns leak\"\n";
  }
  script += "  }\n";
  script += "  chain output {\n    type filter hook output priority filter; policy accept;\n    jump leak_guard\n  }\n";
  script += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n    jump leak_guard\n  }\n";
  script += "}\n";
  return script;
}

}  // namespace velun::platform

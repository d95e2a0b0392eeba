/*
 * Hands DNS to the resolvconf program: apply pipes the text from resolvConfText to `resolvconf -a`
 * under the tunnel's record name, and revert deletes that record with `-d`. When no program was
 * given or found, both return dnsBackendUnavailable.
 */
#include "platform/linux/resolvconf_dns.hpp"

#include "platform/linux/command_runner.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

// Debian's resolvconf orders records by name; "tun.*" comes before the physical links.
std::string recordName(const DnsLink& link) { return "tun." + link.name; }

}  // namespace

std::string resolvConfText(const DnsLink& link, const DnsSettings& dns) {
  std::string text = "# Written by velund for the tunnel interface " + link.name +
                     "; the previous configuration returns when the tunnel stops.\n";
  // Only nameserver lines are written and matchDomains is not read, so an empty server list yields
  // just the header comment.
  for (const auto& server : dns.servers) text += "nameserver " + server.toString() + "\n";
  return text;
}

ResolvconfDns::ResolvconfDns(std::string program)
    : program_(program.empty() ? findExecutable({"/usr/sbin/resolvconf", "/sbin/resolvconf"}) : std::move(program)) {}

std::error_code ResolvconfDns::apply(const DnsLink& link, const DnsSettings& dns) {
  if (program_.empty()) return PlatformErrc::dnsBackendUnavailable;
  return runCommand({program_, "-a", recordName(link)}, resolvConfText(link, dns));
}

std::error_code ResolvconfDns::revert(const DnsLink& link) {
  if (program_.empty()) return PlatformErrc::dnsBackendUnavailable;
  return runCommand({program_, "-d", recordName(link), "-f"}, "");
}

}  // namespace velun::platform

#pragma once
// The tunnel's network settings as the provider asks for them: the addresses of
// the tunnel interface, the routes that go into it, its MTU and its DNS servers.
// Applying no settings at all (std::nullopt) removes whatever was applied.
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ipv4.hpp"

namespace velun::platform {

struct Ipv4Settings {
  std::vector<Ipv4Prefix> addresses;       // on the tunnel interface
  std::vector<Ipv4Prefix> includedRoutes;  // 0.0.0.0/0 for "everything through the tunnel"
};

struct DnsSettings {
  std::vector<Ipv4Address> servers;
  // An empty text (or ".") sends every lookup to these servers.
  std::vector<std::string> matchDomains;
};

struct TunnelNetworkSettings {
  // The relay the tunnel's outer traffic goes to; it must stay reachable outside the tunnel.
  std::string tunnelRemoteAddress;
  std::optional<Ipv4Settings> ipv4;
  std::optional<int> mtu;
  std::optional<DnsSettings> dns;
};

// Checks what the kernel would otherwise reject half-way through applying.
bool isValid(const TunnelNetworkSettings& settings);

}  // namespace velun::platform

#pragma once
// The nftables side of the tunnel. Velun owns one table, `inet velun`, and
// always replaces it whole in one transaction. NftablesFirewall runs the
// scripts through libnftables; tests record them.
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/ipv4.hpp"

namespace velun::platform {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // One nft script, applied atomically or not at all.
  virtual std::error_code run(const std::string& script) = 0;
};

class NftablesFirewall final : public Firewall {
 public:
  std::error_code run(const std::string& script) override;
  // The error text of the last rejected script.
  const std::string& lastError() const { return lastError_; }

 private:
  std::string lastError_;
};

struct LeakGuardConfig {
  // The tunnel's interface; empty while there is none (connecting, or velund is gone).
  std::string tunnelInterface;
  // When the tunnel takes over DNS: DNS may go only to these servers, through the tunnel.
  bool restrictDns = false;
  std::vector<Ipv4Address> dnsServers;
  std::uint32_t routingMark = 0;        // the daemon's own outer sockets pass
  // The kill switch: nothing leaves except through the tunnel interface, loopback,
  // DHCP and marked sockets; without a tunnel interface, that blocks everything else.
  bool block = false;
  // With the kill switch: these IPv4 networks (masked), 169.254.0.0/16, link-local
  // multicast (224.0.0.0/24), the broadcast address and IPv6 unique local
  // addresses stay reachable outside the tunnel.
  bool allowLocalNetwork = false;
  std::vector<Ipv4Prefix> localNetworks;

  bool operator==(const LeakGuardConfig&) const = default;
};

// Replaces the table in one transaction. Always: no IPv6 leaves except loopback
// and link-local, and DNS goes only to the tunnel's servers through the tunnel.
// With `block`, the kill switch drops every other packet that would leave
// outside the tunnel, on the output and forward hooks.
std::string leakGuardScript(const LeakGuardConfig& config);
// Removes the table; harmless when it does not exist.
std::string removalScript();

}  // namespace velun::platform

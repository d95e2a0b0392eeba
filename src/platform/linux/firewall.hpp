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
  std::string tunnelInterface;
  // When the tunnel takes over DNS: DNS may go only to these servers, through the tunnel.
  bool restrictDns = false;
  std::vector<Ipv4Address> dnsServers;
  std::uint32_t routingMark = 0;        // the daemon's own outer sockets pass
};

// Replaces the table with the leak guard: while the IPv4-only tunnel is up, no
// IPv6 leaves except loopback and link-local, and DNS goes only to the tunnel's
// servers. The chains are laid out so that a kill switch can join them later.
std::string leakGuardScript(const LeakGuardConfig& config);
// Removes the table; harmless when it does not exist.
std::string removalScript();

}  // namespace velun::platform

#pragma once
// Applies the tunnel's network settings to the system and takes them back.
//
// Routing is loop free by policy routing: the tunnel's routes live in Velun's
// table, `lookup main suppress_prefixlength 0` keeps the machine's specific
// routes, `not fwmark M lookup T` sends everything else into the tunnel, and
// the daemon's own sockets carry the mark M (see routing_mark.hpp). Where the
// kernel has no policy routing, split routes (0.0.0.0/1, 128.0.0.0/1) plus a
// host route to the relay through the physical gateway do the same.
//
// Every change is recorded in the applied-state file before it is made, so a
// restarted daemon undoes it all (recover()) after a crash.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/applied_state.hpp"
#include "platform/linux/dns_configurator.hpp"
#include "platform/linux/firewall.hpp"
#include "platform/linux/netlink_channel.hpp"
#include "platform/linux/network_settings.hpp"
#include "platform/linux/sysctl.hpp"

namespace velun::platform {

struct TunnelLink {
  int index = 0;
  std::string name;
};

struct NetworkEnvironment {
  NetlinkChannel& netlink;
  Firewall& firewall;
  SysctlAccess& sysctl;
  // Every backend Velun knows, in order of preference: undoing needs the one
  // that applied, whatever is preferred now.
  std::vector<DnsConfigurator*> dnsBackends;
  // When set, DNS is applied only through the backend of this name.
  std::optional<std::string> onlyDnsBackend;
  AppliedStateStore& store;
  // The current name of an interface index, or nothing when there is none.
  std::function<std::optional<std::string>(int)> interfaceNameOf;
};

enum class RoutingMode { none, policy, split };

class NetworkSettingsApplier {
 public:
  explicit NetworkSettingsApplier(NetworkEnvironment environment);

  // Replaces whatever was applied with `settings` on `link`; no settings removes
  // everything. A failure part-way takes back what this call had applied.
  std::error_code apply(const TunnelLink& link, const std::optional<TunnelNetworkSettings>& settings);
  // Undoes what the state file lists (left by a daemon that died) and removes it.
  std::error_code recover();

  const AppliedState& applied() const { return state_; }
  RoutingMode routingMode() const { return mode_; }
  const std::string& dnsBackend() const;

 private:
  std::error_code applyFresh(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyRoutes(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyPolicyRouting(const TunnelLink& link, const std::vector<Ipv4Prefix>& routes);
  std::error_code applySplitRouting(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyDns(const TunnelLink& link, const DnsSettings& dns);
  std::error_code addRoute(const RouteSpec& route);
  std::error_code undo();
  std::error_code undoDns();
  std::error_code undoRules();
  std::error_code undoRoutes();
  std::error_code undoAddresses();
  DnsConfigurator* dnsBackendNamed(const std::string& name) const;
  std::error_code save();

  NetworkEnvironment env_;
  AppliedState state_;
  RoutingMode mode_ = RoutingMode::none;
};

}  // namespace velun::platform

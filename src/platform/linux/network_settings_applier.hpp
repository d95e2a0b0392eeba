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
//
// Settings applied again to the same link (a rebuilt transport, new keys, a path
// change) change only what differs, adding the new before removing the old, and
// replace the nftables table in one transaction: traffic never leaves outside the
// tunnel in between. Only apply(nullopt) takes the tunnel's settings away.
//
// Protection (the kill switch) is separate from the tunnel's settings: while it
// blocks, the table stays in the kernel without a tunnel too, and outlives the
// daemon, so that a crash fails closed.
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
  // The IPv4 networks of the machine's other interfaces, masked; for allowLocalNetwork.
  std::function<std::vector<Ipv4Prefix>()> localNetworks;
};

struct Protection {
  bool block = false;              // the kill switch
  bool allowLocalNetwork = false;  // the LAN stays reachable while blocking
  bool operator==(const Protection&) const = default;
};

enum class RoutingMode { none, policy, split };

class NetworkSettingsApplier {
 public:
  explicit NetworkSettingsApplier(NetworkEnvironment environment);

  // Applies `settings` on `link`. On the link already applied, changes only what
  // differs (new before old); on another link, replaces what was applied, and a
  // failure part-way takes back what this call had applied. No settings removes
  // the tunnel's settings; the kill switch stays while protection blocks.
  std::error_code apply(const TunnelLink& link, const std::optional<TunnelNetworkSettings>& settings);
  // Puts up, adjusts or lifts the kill switch; the tunnel's settings stay.
  std::error_code setProtection(const Protection& protection);
  // Undoes what the state file lists (left by a daemon that died), except the
  // nftables table while `protection` blocks: that is replaced by the block
  // without a tunnel, in one transaction, so nothing leaks in between.
  std::error_code recover(const Protection& protection = {});

  const AppliedState& applied() const { return state_; }
  const Protection& protection() const { return protection_; }
  RoutingMode routingMode() const { return mode_; }
  const std::string& dnsBackend() const;

 private:
  std::error_code applyFresh(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyLive(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyRoutes(const TunnelLink& link, const TunnelNetworkSettings& settings);
  std::error_code applyPolicyRouting(const TunnelLink& link, const std::vector<Ipv4Prefix>& routes);
  std::error_code ensurePolicyRules();
  std::error_code applySplitRouting(const TunnelLink& link, const TunnelNetworkSettings& settings);
  Result<RouteSpec> relayHostRoute(const TunnelLink& link, const std::string& relay);
  std::error_code applyDns(const TunnelLink& link, const DnsSettings& dns);
  std::error_code addRoute(const RouteSpec& route);
  std::error_code addAddress(const TunnelLink& link, const Ipv4Prefix& address);
  // Writes the table that the protection and the tunnel's settings call for
  // (nothing to do when it is in place already), or removes it when none is.
  std::error_code syncFirewall();
  LeakGuardConfig guardConfig() const;
  // Takes the tunnel's settings away; the kill switch stays while blocking.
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
  Protection protection_;
  // The settings in effect on state_'s link, when the tunnel's settings are applied.
  std::optional<TunnelNetworkSettings> current_;
  // The table this applier last wrote (state_.firewall says whether one is there).
  std::optional<std::string> tableScript_;
};

}  // namespace velun::platform

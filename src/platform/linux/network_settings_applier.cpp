/*
 * Applies the tunnel's network settings to the kernel, and takes them back again. Each address,
 * route, policy rule, src_valid_mark value, firewall table and DNS backend is written into state_
 * and saved through env_.store before it is made. That way a crashed run leaves a file that
 * recover() can use to undo it. apply() undoes and rebuilds for a new link, or changes a live link
 * in place, adding the new before removing the old. Routing prefers a marked policy table and
 * falls back to split routes in the main table. syncFirewall keeps the nftables table in step with
 * current_ and protection_.
 */
#include "platform/linux/network_settings_applier.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/routing_mark.hpp"
#include "platform/linux/rtnl_parse.hpp"
#include "platform/linux/rtnl_request.hpp"

namespace velun::platform {
namespace {

constexpr const char* kSrcValidMark = "net/ipv4/conf/all/src_valid_mark";

// Only generic-category codes, which carry errno values, can match; any other category never
// counts.
bool isErrno(const std::error_code& error, std::initializer_list<int> values) {
  if (error.category() != std::generic_category()) return false;
  return std::find(values.begin(), values.end(), error.value()) != values.end();
}

// The thing to remove is already gone (its interface went with the TUN device).
bool alreadyGone(const std::error_code& error) {
  // Success counts as gone too, so undo loops drop both removed and missing entries from the
  // record.
  return !error || isErrno(error, {ENOENT, ESRCH, ENODEV, EADDRNOTAVAIL, ENXIO});
}

// These errnos mean the kernel cannot do policy rules, which sends applyRoutes to the
// split-routing fallback.
bool policyRoutingUnsupported(const std::error_code& error) {
  return isErrno(error, {EAFNOSUPPORT, EOPNOTSUPP, EPROTONOSUPPORT});
}

template <typename T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Keeps the earliest failure while the later steps still run.
void keepFirst(std::error_code& first, const std::error_code& next) {
  if (!first && next) first = next;
}

// A main-table lookup that ignores routes with prefix length 0, so specific main routes still win
// while the default route is skipped.
RuleSpec suppressRule() {
  RuleSpec rule;
  rule.priority = RoutingMark::kSuppressRulePriority;
  rule.table = kMainTable;
  rule.suppressPrefixLength = 0;
  return rule;
}

// invert sends packets that do not carry the mark into the tunnel table; the daemon's own marked
// sockets bypass it.
RuleSpec tableRule() {
  RuleSpec rule;
  rule.priority = RoutingMark::kTableRulePriority;
  rule.table = RoutingMark::kTable;
  rule.fwmark = RoutingMark::kMark;
  rule.invert = true;
  return rule;
}

}  // namespace

NetworkSettingsApplier::NetworkSettingsApplier(NetworkEnvironment environment) : env_(std::move(environment)) {}

const std::string& NetworkSettingsApplier::dnsBackend() const {
  // Static, so the returned reference stays valid when no backend is recorded.
  static const std::string none;
  return state_.dnsBackend ? *state_.dnsBackend : none;
}

std::error_code NetworkSettingsApplier::save() { return env_.store.save(state_); }

std::error_code NetworkSettingsApplier::apply(const TunnelLink& link,
                                              const std::optional<TunnelNetworkSettings>& settings) {
  if (!settings) return undo();
  if (!isValid(*settings)) return PlatformErrc::invalidSettings;
  // The name is compared as well as the index, because an index can be reused by another
  // interface.
  if (current_ && state_.interfaceIndex == link.index && state_.interfaceName == link.name) {
    return applyLive(link, *settings);
  }
  if (auto error = undo()) return error;
  const auto error = applyFresh(link, *settings);
  if (error) {
    undo();  // all or nothing; the state file keeps what could not be taken back
    return error;
  }
  return {};
}

std::error_code NetworkSettingsApplier::setProtection(const Protection& protection) {
  // Stored before syncing, because guardConfig reads protection_.
  protection_ = protection;
  return syncFirewall();
}

std::error_code NetworkSettingsApplier::recover(const Protection& protection) {
  protection_ = protection;
  current_.reset();
  tableScript_.reset();  // whatever the dead run left is replaced, not trusted
  // current_ and tableScript_ are cleared first, so the guard script describes no tunnel and the
  // table is always rewritten.
  auto loaded = env_.store.load();
  if (!loaded) {
    // A file we cannot read cannot guide us; keep it for a human and go on,
    // but a wanted block goes up all the same.
    if (protection_.block) {
      const auto script = leakGuardScript(guardConfig());
      // An empty error means the table is in place; marking state_.firewall lets a later removal
      // take it down.
      if (!env_.firewall.run(script)) {
        state_.firewall = true;
        tableScript_ = script;
      }
    }
    return loaded.error();
  }
  // Everything the dead run recorded is undone in the usual order.
  state_ = std::move(*loaded);
  return undo();
}

LeakGuardConfig NetworkSettingsApplier::guardConfig() const {
  LeakGuardConfig guard;
  guard.routingMark = RoutingMark::kMark;
  // The tunnel interface and DNS restriction appear only while the current settings carry IPv4;
  // restrictDns needs at least one server.
  if (current_ && current_->ipv4) {
    guard.tunnelInterface = state_.interfaceName;
    if (current_->dns && !current_->dns->servers.empty()) {
      guard.restrictDns = true;
      guard.dnsServers = current_->dns->servers;
    }
  }
  guard.block = protection_.block;
  guard.allowLocalNetwork = protection_.allowLocalNetwork;
  // The local networks are looked up only when both flags are set and an environment lookup
  // exists.
  if (guard.block && guard.allowLocalNetwork && env_.localNetworks) guard.localNetworks = env_.localNetworks();
  return guard;
}

std::error_code NetworkSettingsApplier::syncFirewall() {
  // The table is wanted while blocking, or while a tunnel with IPv4 is up.
  const bool wanted = protection_.block || (current_ && current_->ipv4);
  if (!wanted) {
    tableScript_.reset();
    // Removal runs only when a table was recorded, and the flag is cleared only after a successful
    // removal.
    if (!state_.firewall) return {};
    std::error_code first = env_.firewall.run(removalScript());
    if (!first) state_.firewall = false;
    keepFirst(first, save());
    return first;
  }
  const auto script = leakGuardScript(guardConfig());
  // An identical script that is already loaded is not run again.
  if (state_.firewall && tableScript_ == script) return {};
  // Recorded and saved before running, so a crash during the run still leaves a table to remove.
  state_.firewall = true;
  if (auto error = save()) return error;
  // Cleared before the run, so a failed run never matches on the next call and gets retried.
  tableScript_.reset();
  if (auto error = env_.firewall.run(script)) return error;
  tableScript_ = script;
  return {};
}

std::error_code NetworkSettingsApplier::addAddress(const TunnelLink& link, const Ipv4Prefix& address) {
  state_.addresses.push_back(address);
  if (auto error = save()) return error;
  const auto error = env_.netlink.execute(rtnl::addressRequest(RtnlOp::add, link.index, address));
  // EEXIST means the address is already on the link, which counts as success.
  return isErrno(error, {EEXIST}) ? std::error_code() : error;
}

std::error_code NetworkSettingsApplier::applyFresh(const TunnelLink& link, const TunnelNetworkSettings& settings) {
  state_.interfaceName = link.name;
  state_.interfaceIndex = link.index;
  // The kernel would send router solicitations into an IPv4-only tunnel; the
  // setting disappears with the interface, so it is not recorded.
  env_.sysctl.write("net/ipv6/conf/" + link.name + "/disable_ipv6", "1");

  if (settings.ipv4) {
    for (const auto& address : settings.ipv4->addresses) {
      if (auto error = addAddress(link, address)) return error;
    }
  }
  std::optional<std::uint32_t> mtu;
  if (settings.mtu) mtu = static_cast<std::uint32_t>(*settings.mtu);
  // The link request carries the MTU when one is given, and none otherwise.
  if (auto error = env_.netlink.execute(rtnl::linkRequest(link.index, mtu, true))) return error;
  if (auto error = applyRoutes(link, settings)) return error;

  // Set before syncFirewall because guardConfig reads current_ to find the tunnel and its DNS
  // servers.
  current_ = settings;
  if (auto error = syncFirewall()) return error;
  if (settings.dns && !settings.dns->servers.empty()) return applyDns(link, *settings.dns);
  return {};
}

namespace {

bool sameDns(const std::optional<DnsSettings>& a, const std::optional<DnsSettings>& b) {
  // An empty server list counts the same as no DNS. For example, {servers: []} and nullopt compare
  // equal.
  const bool aHas = a && !a->servers.empty();
  const bool bHas = b && !b->servers.empty();
  if (aHas != bHas) return false;
  return !aHas || (a->servers == b->servers && a->matchDomains == b->matchDomains);
}

}  // namespace

std::error_code NetworkSettingsApplier::applyLive(const TunnelLink& link, const TunnelNetworkSettings& settings) {
  // A copy, because current_ is overwritten before the old DNS is compared.
  const TunnelNetworkSettings previous = *current_;
  const std::vector<Ipv4Prefix> addresses = settings.ipv4 ? settings.ipv4->addresses : std::vector<Ipv4Prefix>{};
  for (const auto& address : addresses) {
    if (contains(state_.addresses, address)) continue;
    if (auto error = addAddress(link, address)) return error;
  }
  if (settings.mtu != previous.mtu) {
    std::optional<std::uint32_t> mtu;
    if (settings.mtu) mtu = static_cast<std::uint32_t>(*settings.mtu);
    if (auto error = env_.netlink.execute(rtnl::linkRequest(link.index, mtu, true))) return error;
  }

  // The routes the new settings call for, added before the old ones go.
  std::vector<RouteSpec> routes;
  const bool routed = settings.ipv4 && !settings.ipv4->includedRoutes.empty();
  // Once split routing is in use, it stays for the life of the link.
  if (routed && mode_ == RoutingMode::split) {
    auto host = relayHostRoute(link, settings.tunnelRemoteAddress);
    if (!host) return host.error();
    routes.push_back(*host);
    for (const auto& prefix : settings.ipv4->includedRoutes) {
      if (prefix.isDefault()) {
        routes.push_back({{{{0, 0, 0, 0}}, 1}, kMainTable, link.index, std::nullopt});
        routes.push_back({{{{128, 0, 0, 0}}, 1}, kMainTable, link.index, std::nullopt});
      } else {
        routes.push_back({prefix, kMainTable, link.index, std::nullopt});
      }
    }
  } else if (routed) {
    for (const auto& prefix : settings.ipv4->includedRoutes) {
      routes.push_back({prefix, RoutingMark::kTable, link.index, std::nullopt});
    }
  }
  for (const auto& route : routes) {
    if (contains(state_.routes, route)) continue;
    // Routes already recorded are skipped, and EEXIST from the kernel is tolerated.
    if (auto error = addRoute(route); error && !isErrno(error, {EEXIST})) return error;
  }
  // The first routed settings on a live link choose policy routing; the split fallback is not
  // tried here.
  if (routed && mode_ != RoutingMode::split) {
    mode_ = RoutingMode::policy;
    if (auto error = ensurePolicyRules()) return error;
  }

  current_ = settings;
  if (auto error = syncFirewall()) return error;
  if (!sameDns(previous.dns, settings.dns)) {
    if (settings.dns && !settings.dns->servers.empty()) {
      // The backend that holds the link's DNS replaces its servers in place.
      auto* backend = state_.dnsBackend ? dnsBackendNamed(*state_.dnsBackend) : nullptr;
      if (backend == nullptr) {
        if (auto error = applyDns(link, *settings.dns)) return error;
      } else if (auto error = backend->apply({link.index, link.name}, *settings.dns)) {
        return error;
      }
    } else if (auto error = undoDns()) {
      return error;
    }
  }

  // Only now what the new settings no longer have.
  std::error_code first;
  // Walks the recorded routes newest first. A wanted route is kept once, so duplicates are
  // removed; others are deleted. A failed delete stays recorded for a later undo, and inserting at
  // the front keeps the original order.
  std::vector<RouteSpec> keptRoutes;
  for (auto it = state_.routes.rbegin(); it != state_.routes.rend(); ++it) {
    if (contains(routes, *it) && !contains(keptRoutes, *it)) {
      keptRoutes.insert(keptRoutes.begin(), *it);
      continue;
    }
    const auto error = env_.netlink.execute(rtnl::routeRequest(RtnlOp::remove, *it));
    if (alreadyGone(error)) continue;
    keepFirst(first, error);
    keptRoutes.insert(keptRoutes.begin(), *it);
  }
  state_.routes = std::move(keptRoutes);
  std::vector<Ipv4Prefix> keptAddresses;
  for (auto it = state_.addresses.rbegin(); it != state_.addresses.rend(); ++it) {
    if (contains(addresses, *it) && !contains(keptAddresses, *it)) {
      keptAddresses.insert(keptAddresses.begin(), *it);
      continue;
    }
    const auto error = env_.netlink.execute(rtnl::addressRequest(RtnlOp::remove, link.index, *it));
    if (alreadyGone(error)) continue;
    keepFirst(first, error);
    keptAddresses.insert(keptAddresses.begin(), *it);
  }
  state_.addresses = std::move(keptAddresses);
  // Without routes, the policy rules go too.
  if (!routed) keepFirst(first, undoRules());
  keepFirst(first, save());
  return first;
}

Result<RouteSpec> NetworkSettingsApplier::relayHostRoute(const TunnelLink& link, const std::string& relayText) {
  // The relay must stay reachable through the link it is reached by now.
  const auto relay = Ipv4Address::parse(relayText);
  if (!relay) return PlatformErrc::noRouteToRelay;
  for (const auto& route : state_.routes) {
    // Kept while the relay is the same: asking the kernel now would find this very route.
    if (route.destination == Ipv4Prefix{*relay, 32} && route.table == kMainTable && route.oif != link.index) return route;
  }
  auto replies = env_.netlink.query(rtnl::routeGetRequest(*relay, 0));
  if (!replies) return replies.error();
  std::optional<rtnl::RouteInfo> current;
  for (const auto& reply : *replies) {
    if (const auto message = rtnl::parseMessage(reply)) current = rtnl::parseRoute(*message);
    if (current) break;
  }
  // No parsable route, or a route that leaves through the tunnel itself, means the relay cannot be
  // reached outside the tunnel.
  if (!current || current->oifs.empty() || current->oifs.front() == link.index) return PlatformErrc::noRouteToRelay;
  return RouteSpec{{*relay, 32}, kMainTable, current->oifs.front(), current->gateway};
}

std::error_code NetworkSettingsApplier::addRoute(const RouteSpec& route) {
  // The route stays recorded even if the kernel refuses it, so undo tries it and alreadyGone
  // absorbs the miss.
  state_.routes.push_back(route);
  if (auto error = save()) return error;
  return env_.netlink.execute(rtnl::routeRequest(RtnlOp::add, route));
}

std::error_code NetworkSettingsApplier::applyRoutes(const TunnelLink& link, const TunnelNetworkSettings& settings) {
  if (!settings.ipv4 || settings.ipv4->includedRoutes.empty()) return {};
  const auto error = applyPolicyRouting(link, settings.ipv4->includedRoutes);
  // Any other outcome, success included, is returned as it is.
  if (!policyRoutingUnsupported(error)) return error;
  // Take back the half-made policy routing before building the fallback.
  if (auto undoError = undoRules()) return undoError;
  if (auto undoError = undoRoutes()) return undoError;
  return applySplitRouting(link, settings);
}

std::error_code NetworkSettingsApplier::applyPolicyRouting(const TunnelLink& link,
                                                           const std::vector<Ipv4Prefix>& routes) {
  // Set before the first route, so undo and applyLive know the layout even if this fails half-way.
  mode_ = RoutingMode::policy;
  for (const auto& prefix : routes) {
    if (auto error = addRoute({prefix, RoutingMark::kTable, link.index, std::nullopt})) return error;
  }
  return ensurePolicyRules();
}

std::error_code NetworkSettingsApplier::ensurePolicyRules() {
  // Replies to marked packets must pass the reverse-path filter.
  if (!state_.previousSrcValidMark) {
    auto previous = env_.sysctl.read(kSrcValidMark);
    // The old value is saved only when it was read and differs from "1"; undo writes it back. A
    // failed read leaves the sysctl alone.
    if (previous && *previous != "1") {
      state_.previousSrcValidMark = *previous;
      if (auto error = save()) return error;
      if (auto error = env_.sysctl.write(kSrcValidMark, "1")) return error;
    }
  }
  for (const auto& rule : {suppressRule(), tableRule()}) {
    if (contains(state_.rules, rule)) continue;
    // Recorded and saved before the kernel call; EEXIST counts as success.
    state_.rules.push_back(rule);
    if (auto error = save()) return error;
    const auto error = env_.netlink.execute(rtnl::ruleRequest(RtnlOp::add, rule));
    if (error && !isErrno(error, {EEXIST})) return error;
  }
  return {};
}

std::error_code NetworkSettingsApplier::applySplitRouting(const TunnelLink& link,
                                                          const TunnelNetworkSettings& settings) {
  mode_ = RoutingMode::split;
  auto host = relayHostRoute(link, settings.tunnelRemoteAddress);
  if (!host) return host.error();
  // The relay's host route goes in before the routes that pull traffic into the tunnel.
  if (auto error = addRoute(*host)) return error;
  for (const auto& prefix : settings.ipv4->includedRoutes) {
    if (prefix.isDefault()) {
      for (const auto& half : {Ipv4Prefix{{{0, 0, 0, 0}}, 1}, Ipv4Prefix{{{128, 0, 0, 0}}, 1}}) {
        if (auto error = addRoute({half, kMainTable, link.index, std::nullopt})) return error;
      }
    } else if (auto error = addRoute({prefix, kMainTable, link.index, std::nullopt})) {
      return error;
    }
  }
  return {};
}

std::error_code NetworkSettingsApplier::applyDns(const TunnelLink& link, const DnsSettings& dns) {
  std::error_code firstError;
  for (auto* backend : env_.dnsBackends) {
    // onlyDnsBackend restricts the choice to one named backend; others are skipped.
    if (env_.onlyDnsBackend && backend->backendName() != *env_.onlyDnsBackend) continue;
    if (!backend->available()) continue;
    // Saved before apply, so a crash mid-apply still names the backend that has to revert.
    state_.dnsBackend = std::string(backend->backendName());
    if (auto error = save()) return error;
    const auto error = backend->apply({link.index, link.name}, dns);
    if (!error) return {};
    keepFirst(firstError, error);
    // The next backend may work where this one failed.
    if (backend->revert({link.index, link.name})) return firstError;
    state_.dnsBackend.reset();
    if (auto saveError = save()) return saveError;
  }
  // dnsBackendUnavailable means no backend was available to try.
  return firstError ? firstError : std::error_code(PlatformErrc::dnsBackendUnavailable);
}

DnsConfigurator* NetworkSettingsApplier::dnsBackendNamed(const std::string& name) const {
  for (auto* backend : env_.dnsBackends) {
    // nullptr when the recorded name is not among the configured backends.
    if (backend->backendName() == name) return backend;
  }
  return nullptr;
}

std::error_code NetworkSettingsApplier::undoDns() {
  if (!state_.dnsBackend) return {};
  auto* backend = dnsBackendNamed(*state_.dnsBackend);
  if (backend == nullptr) return PlatformErrc::dnsBackendUnavailable;
  // Per-link DNS went away with the link; a reused index belongs to someone else.
  const bool linkIsOurs = env_.interfaceNameOf && env_.interfaceNameOf(state_.interfaceIndex) == state_.interfaceName;
  if (backend->backendName() != "resolved" || linkIsOurs) {
    if (auto error = backend->revert({state_.interfaceIndex, state_.interfaceName}); !alreadyGone(error)) {
      return error;
    }
  }
  state_.dnsBackend.reset();
  return save();
}

std::error_code NetworkSettingsApplier::undoRules() {
  std::error_code first;
  std::vector<RuleSpec> kept;
  // Newest first. A removal that fails for a reason other than "gone" stays recorded; insert at
  // the front keeps the original order.
  for (auto it = state_.rules.rbegin(); it != state_.rules.rend(); ++it) {
    const auto error = env_.netlink.execute(rtnl::ruleRequest(RtnlOp::remove, *it));
    if (alreadyGone(error)) continue;
    keepFirst(first, error);
    kept.insert(kept.begin(), *it);
  }
  state_.rules = std::move(kept);
  keepFirst(first, save());
  return first;
}

std::error_code NetworkSettingsApplier::undoRoutes() {
  std::error_code first;
  std::vector<RouteSpec> kept;
  // Same reverse walk as undoRules: gone routes are dropped, and failed ones stay recorded.
  for (auto it = state_.routes.rbegin(); it != state_.routes.rend(); ++it) {
    const auto error = env_.netlink.execute(rtnl::routeRequest(RtnlOp::remove, *it));
    if (alreadyGone(error)) continue;
    keepFirst(first, error);
    kept.insert(kept.begin(), *it);
  }
  state_.routes = std::move(kept);
  keepFirst(first, save());
  return first;
}

std::error_code NetworkSettingsApplier::undoAddresses() {
  std::error_code first;
  std::vector<Ipv4Prefix> kept;
  for (auto it = state_.addresses.rbegin(); it != state_.addresses.rend(); ++it) {
    // Uses the recorded index, because the link that was passed to apply may no longer exist.
    const auto error = env_.netlink.execute(rtnl::addressRequest(RtnlOp::remove, state_.interfaceIndex, *it));
    if (alreadyGone(error)) continue;
    keepFirst(first, error);
    kept.insert(kept.begin(), *it);
  }
  state_.addresses = std::move(kept);
  keepFirst(first, save());
  return first;
}

std::error_code NetworkSettingsApplier::undo() {
  // Every step runs even after a failure; the first error is returned.
  std::error_code first;
  keepFirst(first, undoDns());
  // While blocking, the table loses the tunnel in one transaction before the
  // routes go; otherwise it goes first.
  current_.reset();
  keepFirst(first, syncFirewall());
  keepFirst(first, undoRules());
  // The old src_valid_mark is forgotten only once it has been written back.
  if (state_.previousSrcValidMark) {
    const auto error = env_.sysctl.write(kSrcValidMark, *state_.previousSrcValidMark);
    if (!error) state_.previousSrcValidMark.reset();
    keepFirst(first, error);
    keepFirst(first, save());
  }
  keepFirst(first, undoRoutes());
  keepFirst(first, undoAddresses());
  // The routing mode resets only when nothing is left recorded, so a partial undo keeps its layout
  // for the next try.
  if (state_.addresses.empty() && state_.routes.empty() && state_.rules.empty()) mode_ = RoutingMode::none;
  return first;
}

}  // namespace velun::platform

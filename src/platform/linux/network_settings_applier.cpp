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

bool isErrno(const std::error_code& error, std::initializer_list<int> values) {
  if (error.category() != std::generic_category()) return false;
  return std::find(values.begin(), values.end(), error.value()) != values.end();
}

// The thing to remove is already gone (its interface went with the TUN device).
bool alreadyGone(const std::error_code& error) {
  return !error || isErrno(error, {ENOENT, ESRCH, ENODEV, EADDRNOTAVAIL, ENXIO});
}

bool policyRoutingUnsupported(const std::error_code& error) {
  return isErrno(error, {EAFNOSUPPORT, EOPNOTSUPP, EPROTONOSUPPORT});
}

void keepFirst(std::error_code& first, const std::error_code& next) {
  if (!first && next) first = next;
}

RuleSpec suppressRule() {
  RuleSpec rule;
  rule.priority = RoutingMark::kSuppressRulePriority;
  rule.table = kMainTable;
  rule.suppressPrefixLength = 0;
  return rule;
}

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
  static const std::string none;
  return state_.dnsBackend ? *state_.dnsBackend : none;
}

std::error_code NetworkSettingsApplier::save() { return env_.store.save(state_); }

std::error_code NetworkSettingsApplier::apply(const TunnelLink& link,
                                              const std::optional<TunnelNetworkSettings>& settings) {
  if (auto error = undo()) return error;
  if (!settings) return {};
  if (!isValid(*settings)) return PlatformErrc::invalidSettings;
  const auto error = applyFresh(link, *settings);
  if (error) undo();  // all or nothing; the state file keeps what could not be taken back
  return error;
}

std::error_code NetworkSettingsApplier::recover() {
  auto loaded = env_.store.load();
  if (!loaded) {
    // A file we cannot read cannot guide us; keep it for a human and go on.
    return loaded.error();
  }
  state_ = std::move(*loaded);
  return undo();
}

std::error_code NetworkSettingsApplier::applyFresh(const TunnelLink& link, const TunnelNetworkSettings& settings) {
  state_.interfaceName = link.name;
  state_.interfaceIndex = link.index;
  // The kernel would send router solicitations into an IPv4-only tunnel; the
  // setting disappears with the interface, so it is not recorded.
  env_.sysctl.write("net/ipv6/conf/" + link.name + "/disable_ipv6", "1");

  if (settings.ipv4) {
    for (const auto& address : settings.ipv4->addresses) {
      state_.addresses.push_back(address);
      if (auto error = save()) return error;
      if (auto error = env_.netlink.execute(rtnl::addressRequest(RtnlOp::add, link.index, address))) return error;
    }
  }
  std::optional<std::uint32_t> mtu;
  if (settings.mtu) mtu = static_cast<std::uint32_t>(*settings.mtu);
  if (auto error = env_.netlink.execute(rtnl::linkRequest(link.index, mtu, true))) return error;
  if (auto error = applyRoutes(link, settings)) return error;

  if (settings.ipv4) {
    LeakGuardConfig guard;
    guard.tunnelInterface = link.name;
    guard.routingMark = RoutingMark::kMark;
    if (settings.dns && !settings.dns->servers.empty()) {
      guard.restrictDns = true;
      guard.dnsServers = settings.dns->servers;
    }
    state_.firewall = true;
    if (auto error = save()) return error;
    if (auto error = env_.firewall.run(leakGuardScript(guard))) return error;
  }
  if (settings.dns && !settings.dns->servers.empty()) return applyDns(link, *settings.dns);
  return {};
}

std::error_code NetworkSettingsApplier::addRoute(const RouteSpec& route) {
  state_.routes.push_back(route);
  if (auto error = save()) return error;
  return env_.netlink.execute(rtnl::routeRequest(RtnlOp::add, route));
}

std::error_code NetworkSettingsApplier::applyRoutes(const TunnelLink& link, const TunnelNetworkSettings& settings) {
  if (!settings.ipv4 || settings.ipv4->includedRoutes.empty()) return {};
  const auto error = applyPolicyRouting(link, settings.ipv4->includedRoutes);
  if (!policyRoutingUnsupported(error)) return error;
  // Take back the half-made policy routing before building the fallback.
  if (auto undoError = undoRules()) return undoError;
  if (auto undoError = undoRoutes()) return undoError;
  return applySplitRouting(link, settings);
}

std::error_code NetworkSettingsApplier::applyPolicyRouting(const TunnelLink& link,
                                                           const std::vector<Ipv4Prefix>& routes) {
  mode_ = RoutingMode::policy;
  for (const auto& prefix : routes) {
    if (auto error = addRoute({prefix, RoutingMark::kTable, link.index, std::nullopt})) return error;
  }
  // Replies to marked packets must pass the reverse-path filter.
  if (!state_.previousSrcValidMark) {
    auto previous = env_.sysctl.read(kSrcValidMark);
    if (previous && *previous != "1") {
      state_.previousSrcValidMark = *previous;
      if (auto error = save()) return error;
      if (auto error = env_.sysctl.write(kSrcValidMark, "1")) return error;
    }
  }
  for (const auto& rule : {suppressRule(), tableRule()}) {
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
  // The relay must stay reachable through the link it is reached by now.
  const auto relay = Ipv4Address::parse(settings.tunnelRemoteAddress);
  if (!relay) return PlatformErrc::noRouteToRelay;
  auto replies = env_.netlink.query(rtnl::routeGetRequest(*relay, 0));
  if (!replies) return replies.error();
  std::optional<rtnl::RouteInfo> current;
  for (const auto& reply : *replies) {
    if (const auto message = rtnl::parseMessage(reply)) current = rtnl::parseRoute(*message);
    if (current) break;
  }
  if (!current || current->oifs.empty() || current->oifs.front() == link.index) return PlatformErrc::noRouteToRelay;
  if (auto error = addRoute({{*relay, 32}, kMainTable, current->oifs.front(), current->gateway})) return error;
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
    if (env_.onlyDnsBackend && backend->backendName() != *env_.onlyDnsBackend) continue;
    if (!backend->available()) continue;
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
  return firstError ? firstError : std::error_code(PlatformErrc::dnsBackendUnavailable);
}

DnsConfigurator* NetworkSettingsApplier::dnsBackendNamed(const std::string& name) const {
  for (auto* backend : env_.dnsBackends) {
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
  std::error_code first;
  keepFirst(first, undoDns());
  if (state_.firewall) {
    const auto error = env_.firewall.run(removalScript());
    if (!error) state_.firewall = false;
    keepFirst(first, error);
    keepFirst(first, save());
  }
  keepFirst(first, undoRules());
  if (state_.previousSrcValidMark) {
    const auto error = env_.sysctl.write(kSrcValidMark, *state_.previousSrcValidMark);
    if (!error) state_.previousSrcValidMark.reset();
    keepFirst(first, error);
    keepFirst(first, save());
  }
  keepFirst(first, undoRoutes());
  keepFirst(first, undoAddresses());
  if (state_.empty()) mode_ = RoutingMode::none;
  return first;
}

}  // namespace velun::platform

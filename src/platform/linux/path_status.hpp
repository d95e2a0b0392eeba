#pragma once
// The machine's network path as the tunnel sees it: is there a way out
// (a default route over an interface that is up), and over what kind of
// interface. This is what the provider's onPathUpdate consumes.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/rtnl_parse.hpp"

namespace velun::platform {

enum class InterfaceKind { other, wifi, cellular, wired };

const char* toString(InterfaceKind kind);

struct PathStatus {
  bool satisfied = false;
  bool usesWifi = false;
  bool usesCellular = false;
  bool usesWired = false;
  std::vector<std::string> interfaces;  // carrying a default route, sorted

  bool operator==(const PathStatus&) const = default;
};

std::string describe(const PathStatus& status);

using InterfaceKindOf = std::function<InterfaceKind(const rtnl::LinkInfo&)>;

// Pure: the path from a snapshot of links and IPv4 routes. Loopback and the
// `excluded` interfaces (the tunnel itself) never count.
PathStatus evaluatePath(const std::vector<rtnl::LinkInfo>& links, const std::vector<rtnl::RouteInfo>& routes,
                        const InterfaceKindOf& kindOf, const std::set<std::string>& excluded);

// The kind of an interface from sysfs: wireless when it has `wireless` or
// `phy80211` or DEVTYPE=wlan, cellular when DEVTYPE=wwan, wired for any other
// Ethernet. An interface sysfs does not show (another network namespace) is
// judged by its hardware type alone.
InterfaceKind interfaceKindFromSysfs(const std::string& sysfsNetRoot, const rtnl::LinkInfo& link);

}  // namespace velun::platform

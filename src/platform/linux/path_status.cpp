/*
 * Turns link and route dumps into a PathStatus: there is a way out when an IPv4 unicast default
 * route in the main table leaves through a link that is up, not loopback and not excluded. Each
 * such interface is listed once and classified as wifi, cellular, wired or other, by default from
 * sysfs.
 */
#include "platform/linux/path_status.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/linux/atomic_file.hpp"

namespace velun::platform {

const char* toString(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::wifi: return "wifi";
    case InterfaceKind::cellular: return "cellular";
    case InterfaceKind::wired: return "wired";
    case InterfaceKind::other: return "other";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

std::string describe(const PathStatus& status) {
  std::string text = status.satisfied ? "satisfied" : "unsatisfied";
  if (status.usesWifi) text += " wifi";
  if (status.usesCellular) text += " cellular";
  if (status.usesWired) text += " wired";
  for (const auto& name : status.interfaces) text += " " + name;
  return text;
}

PathStatus evaluatePath(const std::vector<rtnl::LinkInfo>& links, const std::vector<rtnl::RouteInfo>& routes,
                        const InterfaceKindOf& kindOf, const std::set<std::string>& excluded) {
  std::map<int, const rtnl::LinkInfo*> usable;
  for (const auto& link : links) {
    const std::uint32_t running = static_cast<std::uint32_t>(IFF_RUNNING) | static_cast<std::uint32_t>(IFF_LOWER_UP);
    // Up means IFF_UP plus at least one of IFF_RUNNING or IFF_LOWER_UP.
    const bool up = (link.flags & IFF_UP) && (link.flags & running);
    if (!up || (link.flags & IFF_LOOPBACK) || link.type == ARPHRD_LOOPBACK || excluded.contains(link.name)) continue;
    // Keyed by index because routes name their output interfaces by index; the pointers refer into
    // links and are used only within this call.
    usable[link.index] = &link;
  }
  PathStatus status;
  std::set<std::string> names;
  for (const auto& route : routes) {
    if (route.family != AF_INET || route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST ||
        !route.destination.isDefault()) {
      continue;
    }
    // A multipath route lists several oifs and each usable one counts; names keeps an interface
    // reached by several default routes from being classified twice.
    for (const int oif : route.oifs) {
      const auto it = usable.find(oif);
      if (it == usable.end() || names.contains(it->second->name)) continue;
      names.insert(it->second->name);
      switch (kindOf(*it->second)) {
        case InterfaceKind::wifi: status.usesWifi = true; break;
        case InterfaceKind::cellular: status.usesCellular = true; break;
        case InterfaceKind::wired: status.usesWired = true; break;
        case InterfaceKind::other: break;
      }
    }
  }
  // The set hands the names over sorted and unique, independent of dump order.
  status.interfaces.assign(names.begin(), names.end());
  status.satisfied = !status.interfaces.empty();
  return status;
}

InterfaceKind interfaceKindFromSysfs(const std::string& sysfsNetRoot, const rtnl::LinkInfo& link) {
  // A name with a slash, or "." or "..", would point outside its own directory under sysfsNetRoot,
  // so such names skip sysfs and fall back to the link type.
  const bool safeName = !link.name.empty() && link.name.find('/') == std::string::npos && link.name != "." &&
                        link.name != "..";
  if (safeName) {
    const std::string dir = sysfsNetRoot + "/" + link.name;
    std::string uevent;
    // The leading newline lets a key match at the start of any line, the first included; a missing
    // or unreadable uevent leaves the text empty.
    if (auto text = readFile(dir + "/uevent", 65536)) uevent = "\n" + *text;
    // Cellular is tested first, so a wwan device that also has wireless entries stays cellular.
    if (uevent.find("\nDEVTYPE=wwan") != std::string::npos) return InterfaceKind::cellular;
    struct stat info{};
    if (uevent.find("\nDEVTYPE=wlan") != std::string::npos || ::stat((dir + "/wireless").c_str(), &info) == 0 ||
        ::stat((dir + "/phy80211").c_str(), &info) == 0) {
      return InterfaceKind::wifi;
    }
  }
  // Anything sysfs did not mark as cellular or wifi is wired only when its hardware type is
  // Ethernet.
  return link.type == ARPHRD_ETHER ? InterfaceKind::wired : InterfaceKind::other;
}

}  // namespace velun::platform

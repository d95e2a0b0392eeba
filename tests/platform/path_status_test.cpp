// The network path from snapshots of links and routes, and interface kinds from a sysfs tree.
#include <gtest/gtest.h>

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/path_status.hpp"

namespace velun::platform {
namespace {

// Both flags are needed for a link to count; the "link down" case has IFF_UP alone and is
// unsatisfied.
constexpr std::uint32_t kUp = IFF_UP | IFF_RUNNING;

// Defaults to an up, running Ethernet link; cases override flags or type to test exclusions.
rtnl::LinkInfo link(int index, const char* name, std::uint32_t flags = kUp, std::uint16_t type = ARPHRD_ETHER) {
  return {index, name, flags, type, 0, 1500};
}

// An IPv4 unicast default route in the main table; several oifs make it multipath.
rtnl::RouteInfo defaultRoute(std::vector<int> oifs, std::uint32_t table = RT_TABLE_MAIN) {
  rtnl::RouteInfo route;
  route.family = AF_INET;
  route.type = RTN_UNICAST;
  route.table = table;
  route.destination = Ipv4Prefix::defaultRoute();
  route.oifs = std::move(oifs);
  return route;
}

// Replaces the sysfs lookup in evaluatePath so the table below depends only on interface names.
InterfaceKind kindByName(const rtnl::LinkInfo& info) {
  if (info.name.starts_with("wl")) return InterfaceKind::wifi;
  if (info.name.starts_with("ww")) return InterfaceKind::cellular;
  if (info.name.starts_with("en")) return InterfaceKind::wired;
  return InterfaceKind::other;
}

TEST(PathEvaluation, Table) {
  auto subnet = defaultRoute({2});
  subnet.destination = *Ipv4Prefix::parse("10.0.0.0/8");
  struct Case {
    const char* name;
    std::vector<rtnl::LinkInfo> links;
    std::vector<rtnl::RouteInfo> routes;
    const char* expected;
  };
  const Case cases[] = {
      {"wired default route", {link(2, "en0")}, {defaultRoute({2})}, "satisfied wired en0"},
      {"no default route", {link(2, "en0")}, {subnet}, "unsatisfied"},
      {"link down", {link(2, "en0", IFF_UP)}, {defaultRoute({2})}, "unsatisfied"},
      {"wifi and cellular",
       {link(2, "wl0"), link(3, "ww0", kUp, ARPHRD_NONE)},
       {defaultRoute({2}), defaultRoute({3})},
       "satisfied wifi cellular wl0 ww0"},
      {"multipath", {link(2, "en0"), link(3, "wl0")}, {defaultRoute({2, 3})}, "satisfied wifi wired en0 wl0"},
      {"tunnel excluded", {link(2, "velun0", kUp, ARPHRD_NONE)}, {defaultRoute({2})}, "unsatisfied"},
      {"tunnel table ignored", {link(2, "en0")}, {defaultRoute({2}, 22085)}, "unsatisfied"},
      {"loopback ignored", {link(1, "lo", kUp | IFF_LOOPBACK, ARPHRD_LOOPBACK)}, {defaultRoute({1})}, "unsatisfied"},
      {"other kind still satisfies", {link(4, "ppp0", kUp, ARPHRD_PPP)}, {defaultRoute({4})}, "satisfied ppp0"},
  };
  for (const auto& c : cases) {
    // velun0 is the excluded interface; descriptions list kinds and then interface names, e.g.
    // "satisfied wifi wired en0 wl0" for the multipath case.
    EXPECT_EQ(describe(evaluatePath(c.links, c.routes, kindByName, {"velun0"})), c.expected) << c.name;
  }
}

TEST(InterfaceKindFromSysfs, ReadsWirelessAndWwanMarkers) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("velun-sysfs-" + std::to_string(::getpid()));
  // A wireless subdirectory alone marks wifi; wlp1 instead uses DEVTYPE=wlan in its uevent.
  fs::create_directories(root / "wlan0" / "wireless");
  fs::create_directories(root / "wlp1" );
  std::ofstream(root / "wlp1" / "uevent") << "INTERFACE=wlp1\nDEVTYPE=wlan\n";
  fs::create_directories(root / "wwan0");
  // DEVTYPE is on the first line here and the second for wlp1, so the position of the line within
  // uevent does not matter.
  std::ofstream(root / "wwan0" / "uevent") << "DEVTYPE=wwan\nINTERFACE=wwan0\n";
  fs::create_directories(root / "eth0");
  std::ofstream(root / "eth0" / "uevent") << "INTERFACE=eth0\n";
  const auto kind = [&root](const char* name, std::uint16_t type) {
    return interfaceKindFromSysfs(root.string(), link(1, name, kUp, type));
  };
  EXPECT_EQ(kind("wlan0", ARPHRD_ETHER), InterfaceKind::wifi);
  EXPECT_EQ(kind("wlp1", ARPHRD_ETHER), InterfaceKind::wifi);
  EXPECT_EQ(kind("wwan0", ARPHRD_NONE), InterfaceKind::cellular);
  EXPECT_EQ(kind("eth0", ARPHRD_ETHER), InterfaceKind::wired);
  // With no sysfs entry the link type decides: Ethernet gives wired, ARPHRD_NONE gives other.
  EXPECT_EQ(kind("absent0", ARPHRD_ETHER), InterfaceKind::wired);
  EXPECT_EQ(kind("absent1", ARPHRD_NONE), InterfaceKind::other);
  // A name with "../" does not reach the wlan0 marker and falls back to other.
  EXPECT_EQ(kind("../wlan0", ARPHRD_NONE), InterfaceKind::other);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velun::platform

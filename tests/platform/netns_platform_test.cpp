// The Linux layer for real, inside network namespaces made by the test:
//   uplink namespace: vu0 10.77.0.2/24, default via 10.77.0.1
//   outside namespace: vn0 10.77.0.1/24, the relay 203.0.113.1 on its loopback
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>
// <utility> first: boost/asio/awaitable.hpp uses std::exchange without it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "platform/linux/netlink_socket.hpp"
#include "platform/linux/network_settings_applier.hpp"
#include "platform/linux/path_monitor.hpp"
#include "platform/linux/resolv_conf_file_dns.hpp"
#include "platform/linux/routing_mark.hpp"
#include "platform/linux/tun_device.hpp"
#include "platform/linux/unique_fd.hpp"
#include "support/netns.hpp"
#include "support/udp_probe.hpp"

namespace velun::platform {
namespace {

using velun::testing::EnterNetns;
using velun::testing::Netns;
using velun::testing::receive;
using velun::testing::sendTo;
using velun::testing::udpSocket;
namespace fs = std::filesystem;

class TwoNamespaces : public ::testing::Test {
 protected:
  // Skips with the reason when the host lacks root, /dev/net/tun, ip and nft, or namespace
  // support. Otherwise it builds the layout from the file's header: one veth pair with vu0 in
  // uplink and vn0 moved into outside by the same command. The relay is a /32 on outside's
  // loopback, so uplink reaches it only through its default route via 10.77.0.1.
  void SetUp() override {
    if (const auto why = velun::testing::namespaceTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    uplink_ = std::make_unique<Netns>("up");
    outside_ = std::make_unique<Netns>("out");
    ASSERT_EQ(uplink_->run("ip link add vu0 type veth peer name vn0 netns " + outside_->name() +
                           " && ip addr add 10.77.0.2/24 dev vu0 && ip link set vu0 up && "
                           "ip route add default via 10.77.0.1"),
              0);
    // Runs after the uplink command because vn0 exists in outside only once that command has
    // created the pair there.
    ASSERT_EQ(outside_->run("ip addr add 10.77.0.1/24 dev vn0 && ip link set vn0 up && "
                            "ip addr add 203.0.113.1/32 dev lo"),
              0);
  }

  // Held by pointer so the namespaces are created only after the skip check; the fixture's
  // destruction deletes them through ~Netns.
  std::unique_ptr<Netns> uplink_;
  std::unique_ptr<Netns> outside_;
};

// The UDP datagram turned around: addresses and ports swapped, checksums redone (UDP's left out).
Bytes turnAround(const Bytes& packet) {
  // The reply is a copy with the same length and payload; only header fields change.
  Bytes reply = packet;
  // The IPv4 header length is the low nibble of byte 0 counted in 32-bit words, e.g. 0x45 gives 5
  // * 4 = 20 bytes.
  const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;
  // Bytes 12..15 (source address) trade places with bytes 16..19 (destination address).
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  // The first four bytes after the IP header are the UDP source and destination ports, swapped as
  // two 2-byte ranges.
  std::swap_ranges(reply.begin() + static_cast<std::ptrdiff_t>(header),
                   reply.begin() + static_cast<std::ptrdiff_t>(header) + 2,
                   reply.begin() + static_cast<std::ptrdiff_t>(header) + 2);
  // A zero UDP checksum means "none" in IPv4, so the changed ports need no UDP checksum.
  reply[header + 6] = reply[header + 7] = 0;
  // The IP checksum field is zeroed first so its old value is not part of the sum.
  reply[10] = reply[11] = 0;
  std::uint32_t sum = 0;
  // Sums the header as big-endian 16-bit words; the next line folds the carries back into the low
  // 16 bits.
  for (std::size_t i = 0; i < header; i += 2) sum += static_cast<std::uint32_t>((reply[i] << 8) | reply[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The one's complement of the folded sum is stored big-endian in bytes 10 and 11.
  reply[10] = static_cast<std::uint8_t>((~sum >> 8) & 0xff);
  reply[11] = static_cast<std::uint8_t>(~sum & 0xff);
  return reply;
}

TEST_F(TwoNamespaces, TunnelCarriesTrafficMarkedSocketsBypassItAndEverythingIsUndone) {
  // Taken before anything is applied; the comparison after teardown shows the applier left nothing
  // behind.
  const auto before = velun::testing::networkSnapshot(*uplink_);
  const fs::path dir = fs::temp_directory_path() / ("velun-netns-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A known resolv.conf, so the text after revert can be compared with the text before apply.
  std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";

  // Declared outside the block so the socket outlives the switch back; it stays bound in the
  // outside namespace.
  UniqueFd relayListener;
  {
    EnterNetns inOutside(*outside_);
    ASSERT_TRUE(inOutside.ok());
    relayListener = udpSocket("203.0.113.1", 7777);
    ASSERT_TRUE(relayListener);
  }

  // Everything from here on, including the TUN device and netlink socket, is created inside
  // uplink.
  EnterNetns inUplink(*uplink_);
  ASSERT_TRUE(inUplink.ok());
  boost::asio::io_context io;
  auto tun = TunDevice::create(io.get_executor(), "velun%d");
  ASSERT_TRUE(tun) << tun.error().message();
  auto netlink = NetlinkSocket::open();
  ASSERT_TRUE(netlink);
  NftablesFirewall firewall;
  ProcSysctl sysctl;
  ResolvConfFileDns dns((dir / "resolv.conf").string(), (dir / "backup").string());
  AppliedStateStore store((dir / "applied-state.json").string());
  NetworkSettingsApplier applier({**netlink, firewall, sysctl, {&dns}, std::nullopt, store, {}, {}});

  TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "203.0.113.1";
  settings.ipv4 = Ipv4Settings{{*Ipv4Prefix::parse("100.64.0.2/32")}, {Ipv4Prefix::defaultRoute()}};
  settings.mtu = 1400;
  settings.dns = DnsSettings{{*Ipv4Address::parse("8.8.8.8")}, {""}};
  const TunnelLink link{(*tun)->interfaceIndex(), (*tun)->interfaceName()};
  // apply yields something truthy only on failure; the firewall's last error is printed then.
  ASSERT_FALSE(applier.apply(link, settings)) << firewall.lastError();
  EXPECT_EQ(applier.routingMode(), RoutingMode::policy);

  // An arbitrary destination now resolves to the tunnel device through the default route from the
  // settings.
  EXPECT_NE(uplink_->output("ip route get 198.51.100.7").find("dev " + link.name), std::string::npos);
  // With the routing mark, the relay still resolves to the physical link, which keeps the tunnel's
  // own traffic out of the tunnel.
  EXPECT_NE(uplink_->output("ip route get 203.0.113.1 mark 0x5645").find("dev vu0"), std::string::npos);
  EXPECT_NE(uplink_->output("ip link show " + link.name).find("mtu 1400"), std::string::npos);
  EXPECT_NE(uplink_->output("nft list table inet velun").find("8.8.8.8"), std::string::npos);

  // A marked socket reaches the relay over the physical link: no loop.
  UniqueFd marked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // applyRoutingMark is falsy on success, like apply.
  ASSERT_FALSE(applyRoutingMark(marked.get()));
  ASSERT_TRUE(sendTo(marked.get(), "203.0.113.1", 7777, "outer"));
  EXPECT_EQ(receive(relayListener.get(), 2000), "outer");

  // An unmarked socket's datagram comes out of the TUN device; the turned-around reply goes back in.
  UniqueFd inner = udpSocket("0.0.0.0", 0);
  ASSERT_TRUE(sendTo(inner.get(), "198.51.100.7", 9999, "inner"));
  // Stays empty until the coroutine finishes; the loop below drives io in 20 ms slices, at most
  // 100 times, about 2 s.
  std::optional<Result<std::vector<Bytes>>> read;
  auto* device = tun->get();
  boost::asio::co_spawn(
      io, [&read, device]() -> boost::asio::awaitable<void> { read.emplace(co_await device->readPackets()); },
      boost::asio::detached);
  for (int i = 0; i < 100 && !read; ++i) io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(read);
  auto& packets = *read;
  ASSERT_TRUE(packets) << packets.error().message();
  const Bytes* udp = nullptr;
  for (const auto& packet : *packets) {
    EXPECT_TRUE(isIpv4Packet(packet));
    // Byte 9 of an IPv4 header is the protocol; other packets may come out of the device too, and
    // the last UDP one is kept.
    if (packet[9] == IPPROTO_UDP) udp = &packet;
  }
  ASSERT_NE(udp, nullptr);
  // writePackets returns how many it wrote: the turned-around datagram counts, the packet whose
  // first byte 0x60 marks IPv6 does not.
  EXPECT_EQ((*tun)->writePackets({turnAround(*udp), Bytes{0x60, 0, 0, 0}}), 1u);  // IPv6 is not written
  EXPECT_EQ(receive(inner.get(), 2000), "inner");

  // Passing no settings reverts everything, including the DNS backend, so resolv.conf must hold
  // its seeded text again.
  ASSERT_FALSE(applier.apply(link, std::nullopt));
  EXPECT_EQ(velun::testing::shOutput("cat " + (dir / "resolv.conf").string()), "nameserver 192.0.2.53\n");
  (*tun)->close();
  // Dropping the device removes the interface, so the snapshot can equal the one taken before.
  tun->reset();
  EXPECT_EQ(velun::testing::networkSnapshot(*uplink_), before);
  // The applied-state file exists only while settings are applied.
  EXPECT_FALSE(fs::exists(dir / "applied-state.json"));
  fs::remove_all(dir);
}

// Every shape of the table is accepted by the kernel's nftables as one transaction.
TEST_F(TwoNamespaces, TheKernelAcceptsEveryShapeOfTheTable) {
  EnterNetns inUplink(*uplink_);
  ASSERT_TRUE(inUplink.ok());
  NftablesFirewall firewall;
  // Eight combinations of block, tunnel and local, each sent to the kernel as its own script.
  for (const bool block : {false, true}) {
    for (const bool tunnel : {false, true}) {
      for (const bool local : {false, true}) {
        LeakGuardConfig config;
        config.routingMark = 0x5645;
        config.block = block;
        config.allowLocalNetwork = local;
        // Nested and repeated networks (two interfaces on one LAN, a link-local address).
        config.localNetworks = {*Ipv4Prefix::parse("10.77.0.0/24"), *Ipv4Prefix::parse("10.0.0.0/8"),
                                *Ipv4Prefix::parse("169.254.7.0/24"), *Ipv4Prefix::parse("10.77.0.0/24")};
        if (tunnel) {
          config.tunnelInterface = "velun0";
          config.restrictDns = true;
          config.dnsServers = {*Ipv4Address::parse("8.8.8.8")};
        }
        EXPECT_FALSE(firewall.run(leakGuardScript(config)))
            << "block=" << block << " tunnel=" << tunnel << " local=" << local << ": " << firewall.lastError();
      }
    }
  }
  // Removal must leave an empty ruleset, which also proves each earlier script's table was
  // replaced, not duplicated.
  EXPECT_FALSE(firewall.run(removalScript()));
  EXPECT_EQ(uplink_->output("nft list ruleset"), "");
}

class PathEvents : public TwoNamespaces {
 protected:
  // Runs the loop until the next report, at most `limit`.
  std::optional<PathStatus> next(boost::asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Counts reports already seen so only a new one ends the wait; returns the latest, or nullopt
    // after `limit`.
    const std::size_t seen = reports_.size();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (reports_.size() == seen && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(20));
    if (reports_.size() == seen) return std::nullopt;
    return reports_.back();
  }
  std::vector<PathStatus> reports_;
};

TEST_F(PathEvents, LinkDownUpAndASecondUplinkAreReportedOnceEach) {
  EnterNetns inUplink(*uplink_);
  ASSERT_TRUE(inUplink.ok());
  boost::asio::io_context io;
  PathMonitorOptions options;
  // Events that arrive within 150 ms of each other collapse into one report.
  options.debounce = std::chrono::milliseconds(150);
  auto monitor = PathMonitor::create(io.get_executor(), options, [this](const PathStatus& s) { reports_.push_back(s); });
  ASSERT_FALSE(monitor->start());

  // start produces a first report on its own, before any change.
  auto status = next(io);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "satisfied wired vu0");

  ASSERT_EQ(uplink_->run("ip link set vu0 down"), 0);
  status = next(io);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "unsatisfied");

  // Up again: address and route events arrive in a burst, one report comes out.
  ASSERT_EQ(uplink_->run("ip link set vu0 up && ip route add default via 10.77.0.1"), 0);
  // The default route is added back by hand because taking vu0 down removed it.
  status = next(io);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "satisfied wired vu0");
  // 500 ms of quiet after the burst shows it produced exactly one report.
  EXPECT_FALSE(next(io, std::chrono::milliseconds(500))) << "a second report for the same path";

  // vu1 and its peer vp1 both stay in uplink; the metric 200 route gives a second default route
  // without replacing vu0's.
  ASSERT_EQ(uplink_->run("ip link add vu1 type veth peer name vp1 && ip link set vp1 up && ip link set vu1 up && "
                         "ip addr add 10.78.0.2/24 dev vu1 && ip route add default via 10.78.0.1 dev vu1 metric 200"),
            0);
  status = next(io);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "satisfied wired vu0 vu1");

  // The tunnel interface never counts as a way out.
  monitor->excludeInterface("vu1");
  status = next(io);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "satisfied wired vu0");
  monitor->stop();
  // Five reports: the initial one, down, up, the second uplink, and the exclusion.
  EXPECT_EQ(reports_.size(), 5u);
}

}  // namespace
}  // namespace velun::platform

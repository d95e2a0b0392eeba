// The network settings applier against recording fakes: the rtnetlink, D-Bus,
// nftables and sysctl requests it makes, in order, for applying, removing,
// falling back and recovering after a crash.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fake/recording_netlink_channel.hpp"
#include "platform/fake/recording_system.hpp"
#include "platform/linux/network_settings_applier.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/rtnl_request.hpp"

namespace velun::platform {
namespace {

using Lines = std::vector<std::string>;

// Baseline settings that every test starts from: one /32 tunnel address, a default route into the
// tunnel, MTU 1400 and two DNS servers. Tests change a copy of it so that only one field differs
// from the baseline.
TunnelNetworkSettings tunnelSettings() {
  TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "203.0.113.1";
  settings.ipv4 = Ipv4Settings{{*Ipv4Prefix::parse("100.64.0.2/32")}, {Ipv4Prefix::defaultRoute()}};
  settings.mtu = 1400;
  settings.dns = DnsSettings{{*Ipv4Address::parse("8.8.8.8"), *Ipv4Address::parse("8.8.4.4")}, {""}};
  return settings;
}

// Each test gets its own state directory, named after the process id and the test's name, so
// separate runs never share an applied-state file. The destructor removes the directory again.
class ApplierTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order. That order matters here: the directory is
  // created, through the comma operator, before the store's path is built. The bus pointer is also
  // taken before resolvedDns_ moves the unique_ptr away.
  ApplierTest()
      : directory_(std::filesystem::temp_directory_path() /
                   ("velun-applier-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        store_((std::filesystem::create_directories(directory_), (directory_ / "applied-state.json").string())),
        resolved_(std::make_unique<RecordingResolvedBus>(transcript_)),
        resolvedBus_(resolved_.get()),
        resolvedDns_(std::move(resolved_)),
        fileDns_(transcript_, "file") {
    // Seeds the value that removal must write back: apply sets src_valid_mark to 1, and later
    // tests expect it to return to this 0.
    sysctl_.values["net/ipv4/conf/all/src_valid_mark"] = "0";
  }
  ~ApplierTest() override { std::filesystem::remove_all(directory_); }

  NetworkEnvironment environment() {
    return {netlink_, firewall_, sysctl_, {&resolvedDns_, &fileDns_}, std::nullopt, store_,
            [](int index) -> std::optional<std::string> {
              if (index == 7) return std::string("velun0");
              return std::nullopt;
            },
            [] { return std::vector<Ipv4Prefix>{*Ipv4Prefix::parse("192.168.1.0/24")}; }};
  }

  std::filesystem::path directory_;
  AppliedStateStore store_;
  // Kernel requests are recorded apart from transcript_, so each test can compare the two
  // sequences separately.
  RecordingNetlinkChannel netlink_;
  // One list shared by the firewall, sysctl, resolved and file DNS fakes, so their relative order
  // can be asserted.
  Transcript transcript_;
  RecordingFirewall firewall_{transcript_};
  RecordingSysctl sysctl_{transcript_};
  // Holds the bus only until resolvedDns_ takes ownership of it in the constructor.
  std::unique_ptr<RecordingResolvedBus> resolved_;
  // Non-owning pointer that stays usable after the move, so tests can still make resolved calls
  // fail.
  RecordingResolvedBus* resolvedBus_;
  ResolvedDns resolvedDns_;
  RecordingDns fileDns_;
  // Index 7 and "velun0" match what environment()'s index lookup returns.
  const TunnelLink link_{7, "velun0"};
};

// The kernel side of a policy-routing apply, in order: address, MTU and up, the default route in
// table 22085, then the two rules. The link-switch test reuses it.
const Lines kPolicyKernelRequests = {
    "addr add 100.64.0.2/32 dev 7",
    "link set dev 7 mtu 1400 up",
    "route add 0.0.0.0/0 dev 7 table 22085",
    "rule add table main suppress_prefixlength 0 priority 5208",
    "rule add not fwmark 0x5645 table 22085 priority 5209",
};

TEST_F(ApplierTest, AppliesPolicyRoutingLeakGuardAndResolvedDns) {
  NetworkSettingsApplier applier(environment());
  // apply returns an error_code, so a false value means success.
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  EXPECT_EQ(netlink_.transcript(), kPolicyKernelRequests);
  // The sysctls come before the nft table, and the table comes before any DNS call.
  EXPECT_EQ(transcript_, (Lines{
                             "sysctl net/ipv6/conf/velun0/disable_ipv6=1",
                             "sysctl net/ipv4/conf/all/src_valid_mark=1",
                             "nft replace table inet velun",
                             "resolved SetLinkDNS 7 8.8.8.8 8.8.4.4",
                             "resolved SetLinkDomains 7 ~.",
                             "resolved SetLinkDefaultRoute 7 yes",
                         }));
  EXPECT_EQ(applier.routingMode(), RoutingMode::policy);
  EXPECT_EQ(applier.dnsBackend(), "resolved");
  ASSERT_TRUE(std::filesystem::exists(store_.path()));
  // The file on disk must equal the applier's in-memory record after every successful apply.
  EXPECT_EQ(*store_.load(), applier.applied());
}

TEST_F(ApplierTest, EmptySettingsTakeEverythingBackInReverse) {
  NetworkSettingsApplier applier(environment());
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  netlink_.clear();
  transcript_.clear();
  // Passing nullopt removes everything. Kernel requests run in the reverse of apply: rules, then
  // the route, then the address. DNS is reverted before the table is deleted and the sysctl is
  // restored.
  ASSERT_FALSE(applier.apply(link_, std::nullopt));
  EXPECT_EQ(netlink_.transcript(), (Lines{
                                       "rule del not fwmark 0x5645 table 22085 priority 5209",
                                       "rule del table main suppress_prefixlength 0 priority 5208",
                                       "route del 0.0.0.0/0 dev 7 table 22085",
                                       "addr del 100.64.0.2/32 dev 7",
                                   }));
  EXPECT_EQ(transcript_, (Lines{
                             "resolved RevertLink 7",
                             "nft delete table inet velun",
                             "sysctl net/ipv4/conf/all/src_valid_mark=0",
                         }));
  EXPECT_TRUE(applier.applied().empty());
  // Nothing is left applied, so the state file is deleted rather than written out empty.
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

TEST_F(ApplierTest, FallsBackToSplitRoutesWithARelayHostRouteWithoutPolicyRouting) {
  netlink_.failWhen("rule add", EAFNOSUPPORT);
  netlink_.answer("route get 203.0.113.1",
                  {rtnl::routeRequest(RtnlOp::add, {*Ipv4Prefix::parse("203.0.113.1/32"), kMainTable, 2,
                                                    Ipv4Address::parse("10.0.0.1")})});
  NetworkSettingsApplier applier(environment());
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  EXPECT_EQ(applier.routingMode(), RoutingMode::split);
  EXPECT_EQ(netlink_.transcript(), (Lines{
                                       "addr add 100.64.0.2/32 dev 7",
                                       "link set dev 7 mtu 1400 up",
                                       "route add 0.0.0.0/0 dev 7 table 22085",
                                       "rule add table main suppress_prefixlength 0 priority 5208",
                                       "rule del table main suppress_prefixlength 0 priority 5208",
                                       "route del 0.0.0.0/0 dev 7 table 22085",
                                       "route get 203.0.113.1",
                                       "route add 203.0.113.1/32 via 10.0.0.1 dev 2 table main",
                                       "route add 0.0.0.0/1 dev 7 table main",
                                       "route add 128.0.0.0/1 dev 7 table main",
                                   }));
  // Three routes remain: the relay host route and the two halves. No rules remain, because the
  // only one added was taken back.
  ASSERT_EQ(applier.applied().routes.size(), 3u);
  EXPECT_TRUE(applier.applied().rules.empty());
}

// EOPNOTSUPP triggers the same fallback. Here the kernel's answer leaves through device 7, the
// tunnel itself, so the applier refuses with noRouteToRelay and records nothing.
TEST_F(ApplierTest, SplitFallbackRefusesWhenTheRelayWouldRouteIntoTheTunnel) {
  netlink_.failWhen("rule add", EOPNOTSUPP);
  netlink_.answer("route get", {rtnl::routeRequest(RtnlOp::add, {*Ipv4Prefix::parse("203.0.113.1/32"), kMainTable, 7,
                                                                  std::nullopt})});
  NetworkSettingsApplier applier(environment());
  EXPECT_EQ(applier.apply(link_, tunnelSettings()), make_error_code(PlatformErrc::noRouteToRelay));
  EXPECT_TRUE(applier.applied().empty());
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

TEST_F(ApplierTest, AFailurePartWayTakesBackWhatWasApplied) {
  // The firewall fails after the sysctls are set. Its failure also makes the table deletion fail,
  // which is why applied().firewall stays set.
  firewall_.failure = make_error_code(PlatformErrc::firewallRejected);
  NetworkSettingsApplier applier(environment());
  EXPECT_EQ(applier.apply(link_, tunnelSettings()), make_error_code(PlatformErrc::firewallRejected));
  // The address, the first kernel request made, is the last one taken back.
  EXPECT_EQ(netlink_.transcript().back(), "addr del 100.64.0.2/32 dev 7");
  EXPECT_EQ(transcript_.back(), "sysctl net/ipv4/conf/all/src_valid_mark=0");
  // The table could not be removed either (the fake keeps failing): the file keeps it for the next try.
  EXPECT_TRUE(applier.applied().firewall);
  EXPECT_TRUE(applier.applied().routes.empty());
  EXPECT_TRUE(store_.load()->firewall);
}

TEST_F(ApplierTest, DnsFallsBackToTheNextBackendWhenResolvedFails) {
  // Only SetLinkDomains fails, after SetLinkDNS has already succeeded. The applier must therefore
  // revert the link on resolved before it moves on to the file backend.
  resolvedBus_->failWhen("resolved SetLinkDomains", std::make_error_code(std::errc::permission_denied));
  NetworkSettingsApplier applier(environment());
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  EXPECT_EQ(applier.dnsBackend(), "file");
  // Only the last four lines are checked; the sysctl and nft lines that come before them are the
  // same as in the first test.
  const Lines tail(transcript_.end() - 4, transcript_.end());
  EXPECT_EQ(tail, (Lines{
                      "resolved SetLinkDNS 7 8.8.8.8 8.8.4.4",
                      "resolved SetLinkDomains 7 ~. -> Permission denied",
                      "resolved RevertLink 7",
                      "dns file apply velun0 8.8.8.8 8.8.4.4",
                  }));
}

TEST_F(ApplierTest, AChosenDnsBackendIsTheOnlyOneUsed) {
  auto env = environment();
  // With a backend chosen, resolved is never tried, not even once before the file backend.
  env.onlyDnsBackend = "file";
  NetworkSettingsApplier applier(env);
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  EXPECT_EQ(applier.dnsBackend(), "file");
  for (const auto& line : transcript_) EXPECT_FALSE(line.starts_with("resolved")) << line;
}

// The first applier goes away without removing anything, so its state file stays on disk. A new
// applier reads that file and undoes what it lists, in removal order. ENODEV and ESRCH on
// deletions count as already gone, and recover() still succeeds.
TEST_F(ApplierTest, RecoveryUndoesWhatACrashedRunLeftAndToleratesWhatIsGone) {
  {
    NetworkSettingsApplier crashed(environment());
    ASSERT_FALSE(crashed.apply(link_, tunnelSettings()));
  }  // no apply(nullopt): the process "died"
  netlink_.clear();
  transcript_.clear();
  // The TUN device went with the process: its address and routes are gone.
  netlink_.failWhen("addr del", ENODEV);
  netlink_.failWhen("route del", ESRCH);

  NetworkSettingsApplier restarted(environment());
  ASSERT_FALSE(restarted.recover());
  EXPECT_EQ(netlink_.transcript(), (Lines{
                                       "rule del not fwmark 0x5645 table 22085 priority 5209",
                                       "rule del table main suppress_prefixlength 0 priority 5208",
                                       "route del 0.0.0.0/0 dev 7 table 22085",
                                       "addr del 100.64.0.2/32 dev 7",
                                   }));
  // Index 7 is still velun0 here, so resolved is told to forget it.
  EXPECT_EQ(transcript_.front(), "resolved RevertLink 7");
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

// The crashed run used index 9, which environment()'s lookup does not resolve. Recovery therefore
// cannot confirm that the link is still velun0, and it sends resolved nothing. The file is still
// removed.
TEST_F(ApplierTest, RecoveryDoesNotRevertDnsOfALinkThatReusedTheIndex) {
  {
    NetworkSettingsApplier crashed(environment());
    ASSERT_FALSE(crashed.apply({9, "velun0"}, tunnelSettings()));  // index 9 now names nothing
  }
  transcript_.clear();
  NetworkSettingsApplier restarted(environment());
  ASSERT_FALSE(restarted.recover());
  for (const auto& line : transcript_) EXPECT_FALSE(line.starts_with("resolved")) << line;
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

TEST_F(ApplierTest, InvalidSettingsChangeNothing) {
  auto settings = tunnelSettings();
  // An MTU of 20 is rejected as invalidSettings before any request is made.
  settings.mtu = 20;
  NetworkSettingsApplier applier(environment());
  EXPECT_EQ(applier.apply(link_, settings), make_error_code(PlatformErrc::invalidSettings));
  EXPECT_TRUE(netlink_.transcript().empty());
  EXPECT_TRUE(transcript_.empty());
}

// Reapplying identical settings on the same link sends nothing to either the kernel or the system,
// and leaves the stored state as it was.
TEST_F(ApplierTest, AnUnchangedReapplyOnTheSameLinkChangesNothing) {
  NetworkSettingsApplier applier(environment());
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  netlink_.clear();
  transcript_.clear();
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  EXPECT_EQ(netlink_.transcript(), Lines{});
  EXPECT_EQ(transcript_, Lines{});
  EXPECT_EQ(*store_.load(), applier.applied());
}

// A live tunnel's settings change: everything new is in place before anything old
// goes, the table is replaced in one transaction and DNS is never reverted.
TEST_F(ApplierTest, AChangeOnTheSameLinkAddsTheNewBeforeRemovingTheOld) {
  // Each case names a change to the baseline and lists the exact kernel and system requests that
  // change must cause, in order.
  struct Case {
    const char* name;
    void (*change)(TunnelNetworkSettings&);
    Lines kernel;
    Lines system;
  };
  // For routes and addresses, the new item is added before the old one is deleted. An MTU change
  // only resets the link. New DNS servers rewrite the table, which lists the DNS servers, and call
  // resolved with no RevertLink. Under policy routing the relay address appears in no request, so
  // changing it sends nothing at all.
  const std::vector<Case> cases = {
      {"new address",
       [](TunnelNetworkSettings& s) { s.ipv4->addresses = {*Ipv4Prefix::parse("100.64.0.3/32")}; },
       {"addr add 100.64.0.3/32 dev 7", "addr del 100.64.0.2/32 dev 7"},
       {}},
      {"new routes",
       [](TunnelNetworkSettings& s) { s.ipv4->includedRoutes = {*Ipv4Prefix::parse("10.0.0.0/8")}; },
       {"route add 10.0.0.0/8 dev 7 table 22085", "route del 0.0.0.0/0 dev 7 table 22085"},
       {}},
      {"new MTU", [](TunnelNetworkSettings& s) { s.mtu = 1280; }, {"link set dev 7 mtu 1280 up"}, {}},
      {"new DNS servers",
       [](TunnelNetworkSettings& s) { s.dns->servers = {*Ipv4Address::parse("9.9.9.9")}; },
       {},
       {"nft replace table inet velun", "resolved SetLinkDNS 7 9.9.9.9", "resolved SetLinkDomains 7 ~.",
        "resolved SetLinkDefaultRoute 7 yes"}},
      {"another relay", [](TunnelNetworkSettings& s) { s.tunnelRemoteAddress = "203.0.113.9"; }, {}, {}},
  };
  // Every case uses a fresh applier and ends with a removal, so the next case starts with nothing
  // applied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkSettingsApplier applier(environment());
    ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
    netlink_.clear();
    transcript_.clear();
    auto changed = tunnelSettings();
    c.change(changed);
    ASSERT_FALSE(applier.apply(link_, changed));
    EXPECT_EQ(netlink_.transcript(), c.kernel);
    EXPECT_EQ(transcript_, c.system);
    EXPECT_EQ(*store_.load(), applier.applied());
    ASSERT_FALSE(applier.apply(link_, std::nullopt));
    netlink_.clear();
    transcript_.clear();
  }
}

// Moving from link 6 to link 7 first deletes the old link's four entries: rules, route and
// address. It then applies everything anew on link 7.
TEST_F(ApplierTest, AnotherLinkReplacesTheSettingsOfTheOldOne) {
  NetworkSettingsApplier applier(environment());
  ASSERT_FALSE(applier.apply({6, "velun1"}, tunnelSettings()));
  netlink_.clear();
  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  const Lines& lines = netlink_.transcript();
  ASSERT_EQ(lines.size(), 4u + kPolicyKernelRequests.size());
  EXPECT_EQ(lines.front(), "rule del not fwmark 0x5645 table 22085 priority 5209");
  EXPECT_EQ(Lines(lines.begin() + 4, lines.end()), kPolicyKernelRequests);
  // Only two rules are recorded afterwards, so the new link's rules do not pile up next to stale
  // ones.
  EXPECT_EQ(applier.applied().rules.size(), 2u);
}

// True when the script is the kill switch and never names the tunnel interface, meaning all
// non-exempt traffic is dropped.
bool blocksWithoutTunnel(const std::string& script) {
  return script.find("kill switch") != std::string::npos && script.find("velun0") == std::string::npos;
}

TEST_F(ApplierTest, TheKillSwitchOutlivesTheTunnelsSettingsUntilProtectionIsLifted) {
  NetworkSettingsApplier applier(environment());
  // The first flag turns blocking on with no tunnel present. The table is written once, as a block
  // that names no tunnel.
  ASSERT_FALSE(applier.setProtection({true, false}));
  EXPECT_EQ(transcript_, Lines{"nft replace table inet velun"});
  EXPECT_TRUE(blocksWithoutTunnel(firewall_.lastScript()));
  EXPECT_TRUE(store_.load()->firewall) << "the table is recorded before it is made";

  ASSERT_FALSE(applier.apply(link_, tunnelSettings()));
  // Once a tunnel is applied, the rewritten table lets traffic out through velun0.
  EXPECT_NE(firewall_.lastScript().find("oifname \"velun0\" accept"), std::string::npos);
  transcript_.clear();
  // While blocking is on, removing the tunnel replaces the table instead of deleting it. The kill
  // switch therefore never lapses.
  ASSERT_FALSE(applier.apply(link_, std::nullopt));
  // The table loses the tunnel in one transaction before the rules and routes go.
  EXPECT_EQ(transcript_, (Lines{"resolved RevertLink 7", "nft replace table inet velun",
                                "sysctl net/ipv4/conf/all/src_valid_mark=0"}));
  EXPECT_TRUE(blocksWithoutTunnel(firewall_.lastScript()));
  EXPECT_TRUE(store_.load()->firewall);

  transcript_.clear();
  ASSERT_FALSE(applier.setProtection({true, true}));
  EXPECT_NE(firewall_.lastScript().find("255.255.255.255/32, 192.168.1.0/24"), std::string::npos);
  ASSERT_FALSE(applier.setProtection({true, true}));
  EXPECT_EQ(transcript_, Lines{"nft replace table inet velun"}) << "an unchanged table is not written again";
  // Empty protection deletes the table. With nothing else applied, the state file goes too.
  ASSERT_FALSE(applier.setProtection({}));
  EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

// A run that crashed while blocking is recovered with blocking still wanted. The dead tunnel's
// four kernel entries are deleted, DNS is reverted and the sysctl is restored. The table is
// rewritten without the tunnel rather than deleted.
TEST_F(ApplierTest, RecoveryWhileBlockingKeepsTheTableAndDropsOnlyTheDeadTunnel) {
  {
    NetworkSettingsApplier crashed(environment());
    ASSERT_FALSE(crashed.setProtection({true, false}));
    ASSERT_FALSE(crashed.apply(link_, tunnelSettings()));
  }
  netlink_.clear();
  transcript_.clear();
  NetworkSettingsApplier restarted(environment());
  ASSERT_FALSE(restarted.recover({true, false}));
  // Four requests: the two rules, the table route and the address.
  EXPECT_EQ(netlink_.transcript().size(), 4u);
  EXPECT_EQ(transcript_, (Lines{"resolved RevertLink 7", "nft replace table inet velun",
                                "sysctl net/ipv4/conf/all/src_valid_mark=0"}));
  EXPECT_TRUE(blocksWithoutTunnel(firewall_.lastScript()));
  EXPECT_EQ(*store_.load(), restarted.applied());
  EXPECT_TRUE(restarted.applied().firewall);

  // Nothing left over, but blocking wanted: the block goes up.
  std::filesystem::remove(store_.path());
  transcript_.clear();
  NetworkSettingsApplier fresh(environment());
  // With no state file, recovery with blocking wanted writes the block table and nothing else.
  ASSERT_FALSE(fresh.recover({true, false}));
  EXPECT_EQ(transcript_, Lines{"nft replace table inet velun"});
}

}  // namespace
}  // namespace velun::platform

// The VPN manager's states with a scripted provider, an in-memory packet flow
// and the recording network fakes: what clients see, and that the network
// settings always come back off.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include "daemon/control_protocol.hpp"
#include "daemon/control_server.hpp"
#include "daemon/stand_in_provider.hpp"
#include "daemon/vpn_manager.hpp"
#include "platform/fake/memory_packet_flow.hpp"
#include "platform/fake/recording_netlink_channel.hpp"
#include "platform/fake/recording_system.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What ScriptedProvider should do, and what it recorded. events gets one line for each start or
// stop, settingsResults gets the error of each settings completion, and host is the ProviderHost
// the provider was made with.
struct Script {
  // When false, startTunnel never sets network settings, so the tunnel never comes up.
  bool applySettings = true;
  // When set, startTunnel cancels at once with this message.
  std::optional<std::string> cancelWith;
  // When false, stopTunnel never calls its completion.
  bool completeStop = true;
  // When false, app messages get no answer.
  bool answerMessages = true;
  std::vector<std::string> events;
  std::vector<std::error_code> settingsResults;
  // Set by the provider's constructor, so tests can call setReasserting on the host.
  ProviderHost* host = nullptr;
};

// A provider that follows script_ and writes what happened back into the same Script.
class ScriptedProvider final : public TunnelProvider {
 public:
  ScriptedProvider(ProviderHost& host, Script& script) : host_(host), script_(script) { script.host = &host; }
  void startTunnel(const TunnelConfiguration& configuration) override {
    script_.events.push_back("start " + configuration.serverAddress);
    if (script_.cancelWith) {
      host_.cancelTunnelWithError(*script_.cancelWith);
      return;
    }
    if (!script_.applySettings) return;
    platform::TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = configuration.serverAddress;
    settings.ipv4 = platform::Ipv4Settings{{*platform::Ipv4Prefix::parse("100.64.0.2/32")},
                                           {platform::Ipv4Prefix::defaultRoute()}};
    // The settings completion only records its error, and the provider goes on either way.
    host_.setTunnelNetworkSettings(settings, [this](std::error_code error) { script_.settingsResults.push_back(error); });
  }
  void stopTunnel(StopReason, std::function<void()> completion) override {
    script_.events.push_back("stop");
    // Calling completion is what lets the manager finish disconnecting.
    if (script_.completeStop) completion();
  }
  void handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) override {
    // Echoes the message back unchanged.
    if (script_.answerMessages) completion(std::move(message));
  }

 private:
  ProviderHost& host_;
  Script& script_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. The comma expression creates dir_ before
  // configurations_ takes its path, and network_ ties the recording fakes, dns_ and store_
  // together.
  ManagerTest()
      : dir_(fs::temp_directory_path() / ("velun-manager-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        configurations_((fs::create_directories(dir_), (dir_ / "configuration.json").string())),
        store_((dir_ / "applied-state.json").string()),
        dns_(transcript_, "file"),
        network_({netlink_, firewall_, sysctl_, {&dns_}, std::nullopt, store_, {}, {}}),
        protection_(dir_.string()) {}
  ~ManagerTest() override { fs::remove_all(dir_); }

  // Timeouts of 200 ms and retry delays of 20 to 40 ms keep the timer cases short. retryDelay_ is
  // read here, so a test can change it before making the manager.
  std::unique_ptr<VpnManager> makeManager(ProviderFactory providers) {
    ManagerOptions options;
    options.startTimeout = 200ms;
    options.stopTimeout = 200ms;
    options.appMessageTimeout = 200ms;
    options.statisticsInterval = 10ms;
    options.retryDelay = retryDelay_;
    options.retryDelayMax = 40ms;
    ManagerDependencies dependencies{
        configurations_, network_, std::move(providers),
        [this](boost::asio::any_io_executor executor,
               const std::string&) -> Result<std::unique_ptr<platform::PacketFlow>> {
          // An in-memory flow named velun0 with index 7, the "dev 7" in the netlink transcript.
          // flow_ is set for each new flow so tests can inject packets and read what was written.
          auto flow = std::make_unique<platform::MemoryPacketFlow>(executor, "velun0", 7);
          flow_ = flow.get();
          return std::unique_ptr<platform::PacketFlow>(std::move(flow));
        },
        {}, [] { return std::int64_t{1700000000}; }, protection_};
    auto manager = std::make_unique<VpnManager>(io_.get_executor(), dependencies, options);
    // Records each status change once, collapsing repeats, and keeps the latest snapshot in last_.
    manager->subscribe([this](const StatusSnapshot& s) {
      if (seen_.empty() || seen_.back() != s.status) seen_.push_back(s.status);
      last_ = s;
    });
    return manager;
  }

  ProviderFactory scripted() {
    // Every provider it makes shares script_.
    return [this](ProviderHost& host) { return std::make_unique<ScriptedProvider>(host, script_); };
  }

  TunnelConfiguration configuration() {
    TunnelConfiguration c;
    c.serverAddress = "203.0.113.1";
    c.providerConfiguration["mtu"] = std::string("1400");
    return c;
  }

  // Runs every handler that is ready, without waiting for timers: no timing involved.
  void settle() {
    // restart is needed because an io_context that ran out of work stays stopped. poll then runs
    // ready handlers until none are left.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  // Lets timers fire as well.
  void runFor(std::chrono::milliseconds time) {
    io_.restart();
    // run_for lets timers due within the time fire, and settle then runs what they queued.
    io_.run_for(time);
    settle();
  }

  fs::path dir_;
  // A single-threaded loop: manager and fake work runs only inside settle or runFor.
  boost::asio::io_context io_;
  ConfigurationStore configurations_;
  platform::AppliedStateStore store_;
  platform::RecordingNetlinkChannel netlink_;
  platform::Transcript transcript_;
  // firewall_, sysctl_ and dns_ all write into transcript_, which gives one ordered record, with
  // nft table actions as lines like "nft delete table inet velun".
  platform::RecordingFirewall firewall_{transcript_};
  platform::RecordingSysctl sysctl_{transcript_};
  platform::RecordingDns dns_;
  platform::NetworkSettingsApplier network_;
  // Kept in dir_, so a manager made later in the same test sees the wanted state and the settings.
  ProtectionStore protection_;
  std::chrono::milliseconds retryDelay_ = 20ms;
  platform::MemoryPacketFlow* flow_ = nullptr;
  Script script_;
  // Distinct statuses in the order they were seen.
  std::vector<VpnStatus> seen_;
  StatusSnapshot last_;
};

using S = VpnStatus;

TEST_F(ManagerTest, ConnectsAndDisconnectsThroughTheSixStates) {
  auto manager = makeManager(scripted());
  manager->initialize();
  // Before any configuration is saved, the status is invalid.
  EXPECT_EQ(manager->status().status, S::invalid);
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  EXPECT_EQ(script_.events, (std::vector<std::string>{"start 203.0.113.1"}));
  EXPECT_EQ(script_.settingsResults, (std::vector<std::error_code>{{}}));
  EXPECT_EQ(manager->status().interfaceName, "velun0");
  // Going reasserting and back appears as connected, reasserting, connected.
  script_.host->setReasserting(true, "rebuilding the transport");
  script_.host->setReasserting(false, {});
  ASSERT_FALSE(manager->stop());
  settle();
  EXPECT_EQ(seen_, (std::vector<S>{S::invalid, S::disconnected, S::connecting, S::connected, S::reasserting,
                                   S::connected, S::disconnecting, S::disconnected}));
  // Stop removes the provider's address from dev 7 last.
  EXPECT_EQ(netlink_.transcript().back(), "addr del 100.64.0.2/32 dev 7");
  EXPECT_TRUE(network_.applied().empty());
  EXPECT_EQ(last_.lastFailure, "");
  EXPECT_EQ(last_.since, 1700000000);
  // The configuration outlives the manager.
  EXPECT_EQ(configurations_.load()->value(), configuration());
}

// Each refusal comes with its own code.
TEST_F(ManagerTest, StartIsRefusedWithAReason) {
  auto manager = makeManager(scripted());
  manager->initialize();
  EXPECT_EQ(manager->start(), make_error_code(ControlErrc::noConfiguration));
  auto disabled = configuration();
  // A disabled configuration is saved, but the status stays invalid and start refuses it.
  disabled.enabled = false;
  ASSERT_FALSE(manager->saveConfiguration(disabled));
  EXPECT_EQ(manager->status().status, S::invalid);
  EXPECT_EQ(manager->start(), make_error_code(ControlErrc::configurationDisabled));
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  // A second start before the loop runs is refused as alreadyRunning.
  EXPECT_EQ(manager->start(), make_error_code(ControlErrc::alreadyRunning));
  settle();
  EXPECT_FALSE(manager->stop());
  // The stop has been issued but not yet run, so start is refused as busy.
  EXPECT_EQ(manager->start(), make_error_code(ControlErrc::busy));  // still disconnecting
  settle();
  // Stopping an already stopped tunnel returns no error.
  EXPECT_FALSE(manager->stop());  // stopping a stopped tunnel does nothing
  EXPECT_EQ(manager->status().status, S::disconnected);
}

TEST_F(ManagerTest, ACancelledStartShowsTheReasonAndLeavesNothingApplied) {
  script_.cancelWith = "Handshake Failed!";
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  EXPECT_EQ(manager->status().status, S::disconnected);
  EXPECT_EQ(manager->status().lastFailure, "Handshake Failed!");
  // The packet flow opened for the run is closed again.
  EXPECT_TRUE(flow_->closed());
}

TEST_F(ManagerTest, AProviderThatNeverComesUpIsStoppedAtTheDeadline) {
  script_.applySettings = false;
  // A 10 s retry delay keeps any retry from starting inside the 400 ms window.
  retryDelay_ = 10s;  // the retry is not what this test is about
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  // 400 ms covers the 200 ms start timeout.
  runFor(400ms);
  EXPECT_EQ(manager->status().status, S::disconnected);
  EXPECT_EQ(manager->status().lastFailure, "the tunnel did not come up in time");
}

TEST_F(ManagerTest, AProviderThatNeverFinishesStoppingIsTornDownAtTheDeadline) {
  script_.completeStop = false;
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  ASSERT_FALSE(manager->stop());
  settle();
  // The provider never completes the stop, so the status stays disconnecting until the 200 ms stop
  // timeout.
  EXPECT_EQ(manager->status().status, S::disconnecting);
  runFor(300ms);
  EXPECT_EQ(manager->status().status, S::disconnected);
  EXPECT_TRUE(network_.applied().empty());
}

TEST_F(ManagerTest, SettingsThatFailToApplyDoNotCountAsConnected) {
  // Every firewall call fails, so applying the settings fails.
  firewall_.failure = make_error_code(platform::PlatformErrc::firewallRejected);
  retryDelay_ = 10s;
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  ASSERT_EQ(script_.settingsResults.size(), 1u);
  EXPECT_EQ(script_.settingsResults[0], make_error_code(platform::PlatformErrc::firewallRejected));
  // A settings failure alone does not end the start: the status stays connecting.
  EXPECT_EQ(manager->status().status, S::connecting);
  runFor(400ms);  // the provider ignored the error: the start deadline ends it
  EXPECT_EQ(manager->status().status, S::disconnected);
}

TEST_F(ManagerTest, AppMessagesAreAnsweredOrTimeOut) {
  auto manager = makeManager(scripted());
  manager->initialize();
  std::vector<Result<std::optional<Bytes>>> answers;
  const auto collect = [&answers](Result<std::optional<Bytes>> answer) { answers.push_back(std::move(answer)); };
  // Sent before any tunnel exists, so it is answered at once with notRunning.
  manager->sendAppMessage({1, 2, 3}, collect);
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  manager->sendAppMessage({1, 2, 3}, collect);
  settle();
  script_.answerMessages = false;
  // With no answer, the 200 ms appMessageTimeout yields providerTimeout.
  manager->sendAppMessage({4}, collect);
  runFor(300ms);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error(), make_error_code(ControlErrc::notRunning));
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(*answers[1].value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(answers[2].error(), make_error_code(ControlErrc::providerTimeout));
}

TEST_F(ManagerTest, ShutdownStopsTheTunnelBeforeItReturns) {
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  bool done = false;
  manager->shutdown([&done] { done = true; });
  // shutdown finishes asynchronously: done becomes true only after the loop has run the stop.
  EXPECT_FALSE(done);
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(script_.events.back(), "stop");
  EXPECT_TRUE(network_.applied().empty());
}

TEST_F(ManagerTest, StandInProviderAnswersPingsAndCountsBytes) {
  auto manager = makeManager(standInProviderFactory({}));
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  EXPECT_EQ(manager->status().status, S::connected);
  EXPECT_EQ(manager->status().relay, "203.0.113.1");
  // The configuration's mtu of 1400 shows up in the link setup for dev 7.
  EXPECT_NE(std::find(netlink_.transcript().begin(), netlink_.transcript().end(), "link set dev 7 mtu 1400 up"),
            netlink_.transcript().end());
  // A 28-byte IPv4 packet, the same size the counters report below.
  Bytes ping = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 100, 64, 0, 2, 198, 51, 100, 7, 8, 0, 0xf7, 0xfe, 0, 1, 0, 0};
  flow_->inject(ping);
  // Only the IPv4 packet is answered and counted.
  flow_->inject({0x60, 0, 0, 0});  // IPv6 never reaches the provider
  runFor(50ms);                    // statistics go out at most once per interval
  // Exactly one packet is written back to the flow.
  ASSERT_EQ(flow_->written().size(), 1u);
  EXPECT_EQ(flow_->written()[0][20], 0);  // echo reply
  // Both counters hold 28 bytes, the size of one packet in each direction.
  EXPECT_EQ(last_.bytesOut, 28u);
  EXPECT_EQ(last_.bytesIn, 28u);
  ASSERT_FALSE(manager->stop());
  settle();
  EXPECT_EQ(manager->status().status, S::disconnected);
}

// True when the firewall script has a kill switch and never mentions velun0, so it blocks with no
// tunnel interface let through.
bool blocksWithoutTunnel(const std::string& script) {
  return script.find("kill switch") != std::string::npos && script.find("velun0") == std::string::npos;
}

TEST_F(ManagerTest, AFailedRunWhileWantedKeepsBlockingAndIsRetriedUntilTheUserDisconnects) {
  script_.cancelWith = "handshake failed";
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  // A failed start while wanted keeps the tunnel wanted and blocking, with nextAttempt after the
  // fixed clock.
  EXPECT_TRUE(protection_.wanted());
  EXPECT_EQ(last_.status, S::disconnected);
  EXPECT_EQ(last_.lastFailure, "handshake failed");
  EXPECT_TRUE(last_.wanted);
  EXPECT_TRUE(last_.blocking);
  EXPECT_GT(last_.nextAttempt, 1700000000);
  EXPECT_TRUE(blocksWithoutTunnel(firewall_.lastScript()));
  // The last table action replaced the table rather than deleting it.
  EXPECT_EQ(transcript_.back(), "nft replace table inet velun") << "the block never lifted";

  script_.cancelWith.reset();
  // Up to 50 rounds of 10 ms. The 20 ms retry delay lets a second start happen now that it no
  // longer cancels.
  for (int i = 0; i < 50 && last_.status != S::connected; ++i) runFor(10ms);
  EXPECT_EQ(last_.status, S::connected);
  // Exactly two starts: the failed one and the retry.
  EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "start 203.0.113.1"), 2);
  // nextAttempt goes back to 0 once connected.
  EXPECT_EQ(last_.nextAttempt, 0);
  // The table was never deleted between the failure and the connect.
  for (const auto& line : transcript_) EXPECT_NE(line, "nft delete table inet velun");

  ASSERT_FALSE(manager->stop());
  settle();
  EXPECT_FALSE(protection_.wanted());
  EXPECT_FALSE(last_.blocking);
  EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
  // 60 ms is longer than retryDelayMax, so any pending retry would have run by now.
  runFor(60ms);
  EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "start 203.0.113.1"), 2) << "no retry after a disconnect";
}

TEST_F(ManagerTest, DisconnectingWhileWaitingToRetryLiftsTheBlock) {
  script_.cancelWith = "handshake failed";
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  ASSERT_TRUE(last_.blocking);
  ASSERT_FALSE(manager->stop());
  settle();
  EXPECT_FALSE(last_.blocking);
  EXPECT_FALSE(last_.wanted);
  // Stopping while a retry is pending clears the retry and lifts the block.
  EXPECT_EQ(last_.nextAttempt, 0);
  EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
  runFor(60ms);
  // No retry after the stop: still only the one start.
  EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "start 203.0.113.1"), 1);
}

TEST_F(ManagerTest, ACleanShutdownLiftsTheBlockButTheNextStartResumesTheWantedTunnel) {
  {
    auto manager = makeManager(scripted());
    manager->initialize();
    ASSERT_FALSE(manager->saveConfiguration(configuration()));
    ASSERT_FALSE(manager->start());
    settle();
    // shutdown deletes the table but leaves the tunnel wanted.
    manager->shutdown([] {});
    settle();
    EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
  }
  // The wanted state is still in protection_ for the next manager.
  EXPECT_TRUE(protection_.wanted());
  script_.events.clear();
  auto restarted = makeManager(scripted());
  restarted->initialize();
  // A fresh manager blocks at once because the tunnel is wanted, before resume has started
  // anything.
  EXPECT_TRUE(restarted->protectionNow().block);
  // resume starts the wanted tunnel without a start call.
  restarted->resume();
  settle();
  EXPECT_EQ(script_.events, (std::vector<std::string>{"start 203.0.113.1"}));
  EXPECT_EQ(last_.status, S::connected);
  EXPECT_TRUE(last_.blocking);
}

TEST_F(ManagerTest, LockdownBlocksWhileDisconnectedAndAutoConnectStartsOnResume) {
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  EXPECT_FALSE(manager->protectionNow().block);
  // The three flags as stored in DaemonSettings. With {true, true, false}, blocking starts at
  // once, before any start, and the script includes local_net4.
  ASSERT_FALSE(manager->changeSettings({true, true, false}));
  EXPECT_TRUE(last_.blocking);
  EXPECT_NE(firewall_.lastScript().find("local_net4"), std::string::npos);
  ASSERT_FALSE(manager->start());
  settle();
  ASSERT_FALSE(manager->stop());
  settle();
  // Stopping does not lift this block.
  EXPECT_TRUE(last_.blocking) << "lockdown blocks after a disconnect";
  EXPECT_TRUE(blocksWithoutTunnel(firewall_.lastScript()));
  manager->shutdown([] {});
  settle();
  // Even after shutdown the table is not deleted.
  EXPECT_NE(transcript_.back(), "nft delete table inet velun") << "lockdown blocks while velund is not running";
  ASSERT_EQ(protection_.loadSettings().value(), (DaemonSettings{true, true, false}));

  auto restarted = makeManager(scripted());
  restarted->initialize();
  // With {false, false, true} the block is lifted at once, and resume then starts the tunnel
  // without a start call.
  ASSERT_FALSE(restarted->changeSettings({false, false, true}));
  EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
  script_.events.clear();
  restarted->resume();
  settle();
  EXPECT_EQ(script_.events, (std::vector<std::string>{"start 203.0.113.1"}));
  EXPECT_TRUE(protection_.wanted()) << "an automatic connect is wanted like any other";
}

TEST_F(ManagerTest, ReplacingARunningTunnelKeepsBlockingAndNeverShowsADisconnect) {
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  ASSERT_EQ(last_.status, S::connected);
  auto other = configuration();
  other.serverAddress = "203.0.113.9";
  ASSERT_FALSE(manager->saveConfiguration(other));
  // The records are cleared, so only the replacement is checked.
  seen_.clear();
  transcript_.clear();
  // start(true) replaces the running tunnel. The statuses go disconnecting, connecting, connected
  // with no disconnected in between, and the table is never deleted.
  ASSERT_FALSE(manager->start(true));
  settle();
  EXPECT_EQ(seen_, (std::vector<S>{S::disconnecting, S::connecting, S::connected}));
  EXPECT_EQ(script_.events.back(), "start 203.0.113.9");
  for (const auto& line : transcript_) EXPECT_NE(line, "nft delete table inet velun");
  EXPECT_TRUE(last_.blocking);
  EXPECT_TRUE(protection_.wanted());
}

TEST_F(ManagerTest, SigningOutEndsTheWantedTunnel) {
  auto manager = makeManager(scripted());
  manager->initialize();
  ASSERT_FALSE(manager->saveConfiguration(configuration()));
  ASSERT_FALSE(manager->start());
  settle();
  // Removing the configuration stops the tunnel, clears wanted and deletes the table.
  ASSERT_FALSE(manager->removeConfiguration());
  settle();
  EXPECT_FALSE(protection_.wanted());
  EXPECT_FALSE(last_.blocking);
  EXPECT_EQ(transcript_.back(), "nft delete table inet velun");
}

// A process as `uid` that connects to the control socket and reports at once whether
// velund kept it ('A') or turned it away ('R'); it holds the connection until `hold`
// closes.
pid_t connectAs(uid_t uid, const std::string& path, int report, int hold, int holdWriteEnd) {
  const pid_t pid = ::fork();
  // The parent gets the pid back at once. The rest runs only in the child.
  if (pid != 0) return pid;
  ::close(holdWriteEnd);  // only the test's end keeps the clients waiting
  // uid 0 stays root. Failures exit with separate codes 2 to 4, which the failure message shows as
  // the status.
  if (uid != 0 && ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf truncates a path too long for sun_path rather than writing past it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
  pollfd wait{fd, POLLIN, 0};
  // A refused connection makes the socket readable within 500 ms, which gives 'R'. Silence means
  // the connection was kept, which gives 'A'.
  const char verdict = ::poll(&wait, 1, 500) > 0 ? 'R' : 'A';
  if (::write(report, &verdict, 1) != 1) ::_exit(4);
  char ignored = 0;
  // Blocks until every write end of hold is closed, at which point read returns 0.
  while (::read(hold, &ignored, 1) > 0) {
  }
  ::_exit(0);
}

// One user holding connections cannot use up the socket: each user has a share, and
// root has room of its own.
TEST_F(ManagerTest, ControlClientsAreLimitedPerUserWithRoomForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto manager = makeManager(scripted());
  ASSERT_FALSE(manager->initialize());
  ControlServerOptions options;
  options.socketPath = (dir_ / "control.sock").string();
  options.socketMode = 0666;
  // Three shared places with at most two per user. Root is counted apart, as the arrivals show.
  options.maxClients = 3;
  options.maxClientsPerUser = 2;
  // Others need execute permission on dir_ to reach the socket path.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ControlServer server(io_.get_executor(), *manager, options);
  ASSERT_FALSE(server.listen());

  // report carries one verdict byte per child, and hold keeps the kept clients connected.
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const uid_t nobody = 65534;
  const uid_t another = 65533;
  // Two of nobody's fit, the third is one too many for nobody; another user gets the
  // last shared place and then none; root still gets in twice.
  const std::vector<std::pair<uid_t, char>> arrivals = {{nobody, 'A'}, {nobody, 'A'}, {nobody, 'R'},
                                                        {another, 'A'}, {another, 'R'}, {0, 'A'}, {0, 'A'}, {0, 'R'}};
  std::vector<pid_t> children;
  std::string verdicts;
  for (const auto& [uid, expected] : arrivals) {
    // Clients start one at a time, and each verdict is read before the next client starts, so the
    // arrival order is fixed.
    children.push_back(connectAs(uid, options.socketPath, report[1], hold[0], hold[1]));
    pollfd ready{report[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::poll(&ready, 1, 0) == 0 && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
    char verdict = '?';
    // With no verdict, hold's write end is closed so the children are released before the test
    // fails.
    if (::poll(&ready, 1, 0) != 1) {
      int status = 0;
      const pid_t done = ::waitpid(children.back(), &status, WNOHANG);
      ::close(hold[1]);
      FAIL() << "no verdict from the client of uid " << uid << " (exited: " << (done > 0) << ", status "
             << WEXITSTATUS(status) << ")";
    }
    ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    verdicts.push_back(verdict);
  }
  std::string expected;
  for (const auto& arrival : arrivals) expected.push_back(arrival.second);
  EXPECT_EQ(verdicts, expected);
  // Five are kept: two of nobody's, one of another's and two of root's. The three refused
  // connections are not counted.
  EXPECT_EQ(server.clientCount(), 5u);
  ::close(hold[1]);
  // Closing the test's write end of hold ends every child's read loop, so each waitpid returns.
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(hold[0]);
  ::close(report[0]);
  ::close(report[1]);
  server.close();
}

}  // namespace
}  // namespace velun::daemon

// The connect action and the status follower against a real velund (its stand-in
// provider, which only brings the TUN device up) inside a network namespace made here.
// Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/connect_action.hpp"
#include "app/core/status_follower.hpp"
#include "core/base/log.hpp"
#include "core/records/log_line.hpp"
#include "core/records/relay_address.hpp"
#include "support/netns.hpp"

namespace velun::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Statuses as the follower hands them over, waited for with a deadline.
class Seen {
 public:
  // Every status is appended in arrival order and waiters are woken to recheck.
  void add(int status) {
    const std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  void unreachable() {
    const std::lock_guard lock(mutex_);
    ++unreachable_;
    changed_.notify_all();
  }
  bool waitFor(int status, std::chrono::milliseconds limit) { return waitForAny({status}, limit); }
  // Only the most recent status is compared, so a wanted status that was already replaced by
  // another does not satisfy the wait; wait_for with a predicate rechecks after spurious wakeups
  // and returns the predicate's value when the limit runs out.
  bool waitForAny(std::initializer_list<int> wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return !statuses_.empty() && std::find(wanted.begin(), wanted.end(), statuses_.back()) != wanted.end();
    });
  }
  // Succeeds once at least one unreachable report has arrived since construction.
  bool waitUnreachable(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return unreachable_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> statuses_;
  int unreachable_ = 0;
};

class VelundFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping happens before any member is set, so TearDown sees pid_ at -1 and an empty dir_ and
    // does nothing harmful.
    if (const auto why = velun::testing::namespaceTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    setLogLinesMuted(true);
    log::muteDiagnostics(true);
    dir_ = fs::temp_directory_path() / ("velun-app-follow-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // With the file DNS backend, velund is pointed at this resolv.conf instead of the system one.
    std::ofstream(dir_ / "resolv.conf") << "nameserver 10.78.0.1\n";
    netns_ = std::make_unique<velun::testing::Netns>("vapp");
    outside_ = std::make_unique<velun::testing::Netns>("vapo");
    // The veth is created inside the inner namespace and its peer is moved to the outer one in the
    // same command.
    ASSERT_EQ(netns_->run("ip link add vu0 type veth peer name vn0 netns " + outside_->name() +
                          " && ip addr add 10.78.0.2/24 dev vu0 && ip link set vu0 up && "
                          "ip route add default via 10.78.0.1"),
              0);
    ASSERT_EQ(outside_->run("ip addr add 10.78.0.1/24 dev vn0 && ip link set vn0 up"), 0);
    common_ = *Common::open((dir_ / "settings.db").string());
    socket_ = (dir_ / "velund.sock").string();
  }
  void TearDown() override {
    // Sends SIGTERM and polls for up to 250 times 20 ms, about 5 s; SIGKILL is then sent
    // regardless and the child reaped without blocking.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 250 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, WNOHANG);
    }
    outside_.reset();
    netns_.reset();
    if (!dir_.empty()) {
      // On failure the daemon's log is printed before the directory holding it is removed.
      if (HasFailure()) std::cerr << velun::testing::shOutput("cat " + (dir_ / "velund.log").string());
      fs::remove_all(dir_);
    }
    setLogLinesMuted(false);
    log::muteDiagnostics(false);
  }

  // Forks a child that sends stdout and stderr to velund.log in append mode and execs ip netns
  // exec, so velund runs inside the inner namespace; _exit(127) after a failed exec keeps the
  // child from running the parent's test code or exit handlers.
  void startVelund() {
    std::vector<std::string> args = {"ip", "netns", "exec", netns_->name(), VELUND_PATH,
                                     "--state-dir", (dir_ / "state").string(), "--socket", socket_,
                                     "--dns-backend", "file", "--resolv-conf", (dir_ / "resolv.conf").string(),
                                     "--provider", "stand-in"};
    const std::string logPath = (dir_ / "velund.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, STDERR_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      std::vector<char*> argv;
      // args is non-const, so data() yields the char pointers execvp needs; the strings stay alive
      // until exec.
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  // One entry relay at 10.78.0.1 with one exit location, and a token.
  static ConnectionInfo relays() {
    ConnectionInfo info;
    ConnectorData relay;
    relay.name = "entry";
    relay.geoInfo = IpGeoInfoData{};
    relay.geoInfo->ip = scrambleRelayAddress("10.78.0.1");
    relay.geoInfo->countryCode = "JP";
    relay.udpPort = 4500;
    relay.servers = std::vector<CountryRegionHostsData>{CountryRegionHostsData("DE", 2)};
    info.entryRelays.push_back(relay);
    // The exit list is the same single DE entry the relay record carries.
    info.exitRelays = *relay.servers;
    info.clientToken = ClientTokenData{};
    return info;
  }

  fs::path dir_;
  std::unique_ptr<velun::testing::Netns> netns_;
  std::unique_ptr<velun::testing::Netns> outside_;
  std::shared_ptr<Common> common_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(VelundFollow, ConnectAndDisconnectAreFollowedLive) {
  Seen seen;
  StatusFollower follower(
      socket_, [&](const VpnStatusView& status) { seen.add(status.status); }, [&](std::error_code) { seen.unreachable(); },
      StatusFollower::Timing{200ms, 100ms, 100ms});
  // Started before velund exists, so the first thing the follower reports must be that the socket
  // is unreachable.
  follower.start();
  // No velund yet: the follower says so and keeps trying.
  ASSERT_TRUE(seen.waitUnreachable(5s));

  startVelund();
  PacketTunnelProviderClient client(common_, socket_, 2s);
  // A status of 0 or 1 means the follower has reached velund and read a status.
  ASSERT_TRUE(seen.waitForAny({0, 1}, 10s)) << "the follower never reached velund";

  ConnectionInfo info = relays();
  // The first call on an idle tunnel is expected to start it; info is passed by reference and the
  // action writes the chosen protocol back into the entry relay.
  Result<std::string> action = connectAction(*common_, info, 0, 0, client);
  ASSERT_TRUE(action) << action.error().message() << " " << client.lastRefusal();
  EXPECT_EQ(*action, "start");
  // Status 3 is waited for as the connected state, with a long limit because the tunnel has to
  // come up.
  EXPECT_TRUE(seen.waitFor(3, 20s)) << "never connected";
  EXPECT_EQ(info.entryRelays[0].selectedProtocol, TransferProtocol::UDP);

  // The same button again stops the tunnel.
  action = connectAction(*common_, info, 0, 0, client);
  ASSERT_TRUE(action) << action.error().message();
  EXPECT_EQ(*action, "stop");
  EXPECT_TRUE(seen.waitFor(1, 20s)) << "never disconnected";

  // stop() returns promptly although the follower is waiting for events.
  const auto before = std::chrono::steady_clock::now();
  follower.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace velun::app

// velund end to end, run inside network namespaces made by the test:
//   uplink namespace (velund runs here): vu0 10.77.0.2/24, default via 10.77.0.1
//   outside namespace: vn0 10.77.0.1/24, the relay 203.0.113.1 on its loopback
// The tunnel is the stand-in provider's: it answers pings sent into the TUN.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto/base64.hpp"
#include "daemon/control_client.hpp"
#include "daemon/control_protocol.hpp"
#include "platform/linux/routing_mark.hpp"
#include "platform/linux/unique_fd.hpp"
#include "support/netns.hpp"
#include "support/udp_probe.hpp"

namespace velun::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::UniqueFd;
using velun::testing::EnterNetns;
using velun::testing::Netns;
using velun::testing::receive;
using velun::testing::sendTo;
using velun::testing::udpSocket;

// Passed to velund as --control-group. The asUser cases show that a member of this group gets past
// the access check.
constexpr gid_t kTestControlGroup = 54321;
// resolv.conf as it is before velund runs. The tests compare against it to prove that stop puts
// the DNS settings back.
constexpr const char* kOriginalResolvConf = "nameserver 10.77.0.1\n";

// One velund process in a namespace; killed when the test ends, whatever happens.
class Velund {
 public:
  Velund(const Netns& netns, const fs::path& dir, std::vector<std::string> extra = {}) : socket_((dir / "velund.sock").string()) {
    std::vector<std::string> args = {"ip", "netns", "exec", netns.name(), VELUND_PATH,
                                     "--state-dir", (dir / "state").string(), "--socket", socket_,
                                     "--dns-backend", "file", "--resolv-conf", (dir / "resolv.conf").string(),
                                     "--control-group", std::to_string(kTestControlGroup),
                                     "--path-debounce-ms", "100", "--provider", "stand-in"};
    // Extra flags go after the defaults.
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = (dir / "velund.log").string();
    // The child sends its stderr into velund.log, which TearDown prints when a test failed, and
    // then execs. Exit code 127 marks an exec that failed.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Velund() {
    // SIGKILL in the destructor keeps a daemon from outliving an assertion that returned early.
    // pid_ is -1 once kill has reaped it, so a stopped daemon is not signalled again.
    if (pid_ > 0) kill(SIGKILL);
  }

  // Connects once the daemon answers, within five seconds.
  std::unique_ptr<ControlClient> client() const {
    // 250 tries with 20 ms sleeps give the five seconds. A connection alone does not count: a
    // status call on it must also answer ok.
    for (int i = 0; i < 250; ++i) {
      if (auto c = ControlClient::connect(socket_, 1s)) {
        if (auto reply = (*c)->call("status", {}, 2s); reply && (*reply)["ok"] == true) return std::move(*c);
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // Sends the signal and waits for the exit; returns the exit status (-1 after a signal).
  int kill(int signal) {
    ::kill(pid_, signal);
    // Polls without blocking, up to 500 times 20 ms, which is ten seconds.
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A daemon ended by a signal gives -1, so a caller that expects 0 learns that velund
        // exited by itself and cleanly.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -2 means velund did not exit within ten seconds of the signal and had to be killed.
    return -2;
  }

  const std::string& socketPath() const { return socket_; }

 private:
  // Path of the control socket, given to velund and used by every client.
  std::string socket_;
  // The child pid while velund runs, or -1 when it was never started or has been reaped.
  pid_t pid_ = -1;
};

class VelundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips with the helper's reason when network namespaces cannot be used here.
    if (const auto why = velun::testing::namespaceTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The name holds the pid and the test name, so concurrent runs and different tests do not
    // collide.
    dir_ = fs::temp_directory_path() / ("velund-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Mode 0711: others may pass through the directory but not list it, so a process running as
    // another user can still reach the socket by its path.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(dir_ / "resolv.conf") << kOriginalResolvConf;
    // uplink is where velund runs. outside stands for the network beyond and holds the relay
    // address.
    uplink_ = std::make_unique<Netns>("vup");
    outside_ = std::make_unique<Netns>("vout");
    // No duplicate address detection: the link-local address is final at once, so snapshots compare.
    ASSERT_EQ(uplink_->run("ip link add vu0 type veth peer name vn0 netns " + outside_->name() +
                           " && sysctl -qw net.ipv6.conf.vu0.accept_dad=0"
                           " && ip addr add 10.77.0.2/24 dev vu0 && ip link set vu0 up && "
                           "ip route add default via 10.77.0.1"),
              0);
    // The relay address on the outside namespace's loopback can only be reached over the veth
    // link.
    ASSERT_EQ(outside_->run("ip addr add 10.77.0.1/24 dev vn0 && ip link set vn0 up && "
                            "ip addr add 203.0.113.1/32 dev lo"),
              0);
  }
  // The namespaces are dropped first, outside before uplink. The log is printed only for a failed
  // test, before the directory is removed.
  void TearDown() override {
    outside_.reset();
    uplink_.reset();
    if (!dir_.empty()) {
      if (HasFailure()) std::cerr << velun::testing::shOutput("cat " + (dir_ / "velund.log").string());
      fs::remove_all(dir_);
    }
  }

  // The configuration that connect saves. Its serverAddress is what status later reports as the
  // relay, and mtu is given as a string like the other provider fields.
  json configuration() const {
    return {{"serverAddress", "203.0.113.1"},
            {"providerConfiguration",
             {{"mtu", "1400"}, {"clientToken", "AAEC"}, {"connectorData", "e30="}, {"appName", "Velun"}}}};
  }

  // Saves the configuration, starts the tunnel and waits for "connected".
  void connect(ControlClient& client) {
    // A configuration must be saved first, because start without one is refused with
    // noConfiguration.
    ASSERT_EQ(client.call("saveConfiguration", {{"configuration", configuration()}}, 2s).value()["ok"], true);
    auto reply = client.call("start", {}, 2s);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    // Status 3 is connected, as the subscriber check in the first test spells out.
    waitForStatus(client, 3);
  }

  // Polls up to 100 times with 50 ms sleeps, about five seconds plus the time the calls take.
  static void waitForStatus(ControlClient& client, int status) {
    for (int i = 0; i < 100; ++i) {
      auto reply = client.call("status", {}, 2s);
      ASSERT_TRUE(reply);
      if ((*reply)["result"]["status"] == status) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "status never became " << status;
  }

  // A text listing of the uplink namespace's network state. Equal snapshots mean velund left
  // nothing behind.
  std::string snapshot() const { return velun::testing::networkSnapshot(*uplink_); }
  std::string resolvConf() const { return velun::testing::shOutput("cat " + (dir_ / "resolv.conf").string()); }

  fs::path dir_;
  std::unique_ptr<Netns> uplink_;
  std::unique_ptr<Netns> outside_;
};

TEST_F(VelundTest, PingsCrossTheTunnelTheRelayStaysOutsideAndStopRestoresEverything) {
  // Taken before velund starts, so it can be compared after stop.
  const auto before = snapshot();
  Velund velund(*uplink_, dir_);
  auto client = velund.client();
  ASSERT_TRUE(client);
  // A second connection subscribes, so the event stream is recorded apart from the replies to the
  // client's own calls.
  auto watcher = velund.client();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->call("subscribe", {}, 2s).value()["ok"], true);
  connect(*client);

  EXPECT_EQ(uplink_->run("ping -c1 -W2 198.51.100.7 >/dev/null"), 0) << "no reply through the tunnel";

  UniqueFd relay;
  {
    // The relay socket is bound while inside outside. Leaving the scope returns this thread to its
    // namespace, but the socket stays in outside.
    EnterNetns inOutside(*outside_);
    relay = udpSocket("203.0.113.1", 7777);
  }
  ASSERT_TRUE(relay);
  {
    EnterNetns inUplink(*uplink_);
    // A socket carrying velund's routing mark must bypass the tunnel and reach the relay over the
    // real link. The unmarked socket's datagram goes into the tunnel and never arrives.
    UniqueFd marked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_FALSE(platform::applyRoutingMark(marked.get()));
    sendTo(marked.get(), "203.0.113.1", 7777, "to the relay");
    UniqueFd unmarked(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sendTo(unmarked.get(), "203.0.113.1", 7777, "into the tunnel");
  }
  EXPECT_EQ(receive(relay.get(), 2000), "to the relay");
  // An empty string means nothing arrived within 300 ms.
  EXPECT_EQ(receive(relay.get(), 300), "") << "unmarked traffic must go into the tunnel";
  // While connected, velund has written the tunnel's DNS server into resolv.conf.
  EXPECT_NE(resolvConf().find("nameserver 8.8.8.8"), std::string::npos);

  auto status = client->call("status", {}, 2s).value()["result"];
  EXPECT_EQ(status["relay"], "203.0.113.1");
  EXPECT_EQ(status["statusName"], "connected");
  // A positive bytesIn shows that traffic coming back through the tunnel was counted.
  EXPECT_GT(status["bytesIn"].get<std::uint64_t>(), 0u);

  // appMessage carries base64 bytes, and the same bytes must come back in the reply.
  const auto echo = client->call("appMessage", {{"message", base64::encode(toBytes("hello"))}}, 2s).value();
  EXPECT_EQ(echo["result"]["message"], base64::encode(toBytes("hello")));

  ASSERT_EQ(client->call("stop", {}, 2s).value()["ok"], true);
  waitForStatus(*client, 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);

  // The subscriber saw every change after its subscription (status invalid), in order.
  std::vector<int> states;
  // Drains events until 300 ms pass with none. Repeated statuses are collapsed, because several
  // events may carry the same one.
  while (auto event = watcher->readMessage(300ms)) {
    const int s = (*event)["status"]["status"];
    if (states.empty() || states.back() != s) states.push_back(s);
  }
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 5, 1}));  // saved, connecting, connected, disconnecting, disconnected
  // SIGTERM must end velund with exit status 0.
  EXPECT_EQ(velund.kill(SIGTERM), 0);
}

// The tunnel stays wanted across velund's own ends: a clean stop lifts the block and
// a restart resumes; kill -9 leaves the block in the kernel and a restart resumes
// too; only the user's stop lifts it for good.
TEST_F(VelundTest, AWantedTunnelSurvivesVelundsEndsAndOnlyTheUsersStopLiftsTheBlock) {
  const auto before = snapshot();
  {
    // Each velund lives in its own scope, so its destructor has run before the checks that follow.
    Velund velund(*uplink_, dir_);
    auto client = velund.client();
    ASSERT_TRUE(client);
    connect(*client);
    EXPECT_NE(snapshot(), before);
    // A clean stop takes everything back even though the tunnel is still wanted.
    EXPECT_EQ(velund.kill(SIGTERM), 0);
  }
  EXPECT_EQ(snapshot(), before) << "a clean stop takes everything back";
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);

  {
    Velund velund(*uplink_, dir_);
    auto client = velund.client();
    ASSERT_TRUE(client);
    // Nothing calls start here: the wanted state kept in the state directory makes velund resume
    // by itself.
    waitForStatus(*client, 3);  // resumed by itself
    // kill -9 leaves velund no chance to undo anything.
    velund.kill(SIGKILL);
  }
  // After kill -9 the velun nft table must still be present with its kill switch.
  const auto table = uplink_->output("nft list table inet velun");
  EXPECT_NE(table.find("kill switch"), std::string::npos) << "kill -9 must fail closed: " << table;
  EXPECT_NE(uplink_->run("ping -c1 -W1 10.77.0.1 >/dev/null 2>&1"), 0) << "traffic left in the clear after kill -9";

  Velund restarted(*uplink_, dir_);
  auto client = restarted.client();
  ASSERT_TRUE(client);
  waitForStatus(*client, 3);
  auto status = client->call("status", {}, 2s).value()["result"];
  // The restarted daemon reports both the block and the wish to connect.
  EXPECT_EQ(status["blocking"], true);
  EXPECT_EQ(status["wanted"], true);
  EXPECT_EQ(uplink_->run("ping -c1 -W2 198.51.100.7 >/dev/null"), 0) << "no reply through the resumed tunnel";

  ASSERT_EQ(client->call("stop", {}, 2s).value()["ok"], true);
  waitForStatus(*client, 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(resolvConf(), kOriginalResolvConf);
  // The user's stop lifts the block for good.
  EXPECT_EQ(client->call("status", {}, 2s).value()["result"]["blocking"], false);
  EXPECT_EQ(restarted.kill(SIGTERM), 0);

  // Not wanted any more: the next start stays disconnected, ready to start again.
  Velund again(*uplink_, dir_);
  // The saved configuration survives, but the tunnel is no longer wanted, so the next velund stays
  // at status 1, disconnected.
  client = again.client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call("status", {}, 2s).value()["result"]["status"], 1);
  EXPECT_EQ(client->call("getConfiguration", {}, 2s).value()["result"]["configuration"]["serverAddress"],
            "203.0.113.1");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VelundTest, ASecondVelundOnTheSameStateDirectoryRefusesAndNamesTheFirst) {
  Velund first(*uplink_, dir_);
  auto client = first.client();
  ASSERT_TRUE(client);
  connect(*client);
  const auto live = snapshot();

  // Same state directory, different socket, and no control group. timeout 10 keeps a second daemon
  // that hangs from stalling the test, and its stderr goes to second.log.
  const auto second = uplink_->run(std::string("timeout 10 ") + VELUND_PATH + " --state-dir " + (dir_ / "state").string() +
                                   " --socket " + (dir_ / "second.sock").string() + " --dns-backend file --resolv-conf " +
                                   (dir_ / "resolv.conf").string() + " --provider stand-in 2>" +
                                   (dir_ / "second.log").string());
  EXPECT_NE(second, 0);
  const auto said = velun::testing::shOutput("cat " + (dir_ / "second.log").string());
  // The refusal names the running instance by its pid.
  EXPECT_NE(said.find("another velund (pid "), std::string::npos) << said;
  // Comparing with the live snapshot proves that the second instance changed nothing.
  EXPECT_EQ(snapshot(), live) << "the second velund touched the first one's tunnel";
  EXPECT_EQ(client->call("status", {}, 2s).value()["result"]["status"], 3);
  EXPECT_EQ(uplink_->run("ping -c1 -W2 198.51.100.7 >/dev/null"), 0);
}

TEST_F(VelundTest, NoIpv6OrStrayDnsLeavesWhileTheTunnelIsUp) {
  // nodad makes both addresses usable at once, without duplicate address detection.
  ASSERT_EQ(uplink_->run("ip -6 addr add 2001:db8::2/64 dev vu0 nodad"), 0);
  ASSERT_EQ(outside_->run("ip -6 addr add 2001:db8::1/64 dev vn0 nodad"), 0);
  // Tries up to five pings half a second apart, so slow neighbour discovery does not fail the
  // check.
  const auto ping6 = [this](const std::string& target) {
    return uplink_->run("for i in 1 2 3 4 5; do ping -6 -c1 -W1 " + target + " >/dev/null 2>&1 && exit 0; sleep 0.5; done; exit 1");
  };
  // The peer's link-local address is read inside outside and cut at the slash to drop the prefix
  // length.
  const std::string peerLinkLocal =
      velun::testing::shOutput(outside_->exec("ip -6 -o addr show dev vn0 scope link") + " | awk '{print $4}' | cut -d/ -f1");
  ASSERT_FALSE(peerLinkLocal.empty());
  // Keeps only the first line if several addresses are listed. %vu0 scopes the address to the
  // uplink's interface.
  const std::string linkLocal = peerLinkLocal.substr(0, peerLinkLocal.find('\n')) + "%vu0";
  ASSERT_EQ(ping6("2001:db8::1"), 0) << "IPv6 should work before the tunnel";

  UniqueFd dnsListener;
  UniqueFd otherListener;
  {
    EnterNetns inOutside(*outside_);
    // Two listeners on the peer: port 53 stands for a DNS server and port 5353 for any other
    // service on the local network.
    dnsListener = udpSocket("10.77.0.1", 53);
    otherListener = udpSocket("10.77.0.1", 5353);
  }
  ASSERT_TRUE(dnsListener && otherListener);
  // Each send makes a fresh socket inside uplink. The UniqueFd closes it when the lambda returns.
  const auto sendFromUplink = [this](std::uint16_t port) {
    EnterNetns inUplink(*uplink_);
    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sendTo(sender.get(), "10.77.0.1", port, "query");
  };
  sendFromUplink(53);
  EXPECT_EQ(receive(dnsListener.get(), 2000), "query") << "DNS should work before the tunnel";

  Velund velund(*uplink_, dir_);
  auto client = velund.client();
  ASSERT_TRUE(client);
  connect(*client);

  // Global IPv6 is blocked while the tunnel is up.
  EXPECT_NE(uplink_->run("ping -6 -c1 -W1 2001:db8::1 >/dev/null 2>&1"), 0) << "IPv6 leaked";
  // Link-local IPv6 to the peer must still get through.
  EXPECT_EQ(ping6(linkLocal), 0) << "link-local IPv6 must stay usable";
  sendFromUplink(53);
  // Plain DNS to a server outside the tunnel is dropped.
  EXPECT_EQ(receive(dnsListener.get(), 500), "") << "DNS leaked to a server outside the tunnel";
  sendFromUplink(5353);
  // Any other port is dropped as well.
  EXPECT_EQ(receive(otherListener.get(), 500), "") << "the kill switch lets nothing out beside the tunnel";

  // With the local network allowed, the LAN is reachable again; DNS there still is not.
  const auto allowed = client->call("setSettings", {{"settings", {{"allowLocalNetwork", true}}}}, 2s).value();
  // The reply carries the settings as they now stand.
  ASSERT_EQ(allowed["ok"], true) << allowed.dump();
  EXPECT_EQ(allowed["result"]["settings"]["allowLocalNetwork"], true);
  sendFromUplink(5353);
  EXPECT_EQ(receive(otherListener.get(), 2000), "query") << "the local network should be allowed";
  sendFromUplink(53);
  // DNS to a resolver on the local network stays blocked even now.
  EXPECT_EQ(receive(dnsListener.get(), 500), "") << "DNS leaked to a resolver on the local network";
  EXPECT_NE(uplink_->run("ping -6 -c1 -W1 2001:db8::1 >/dev/null 2>&1"), 0) << "IPv6 leaked";

  ASSERT_EQ(client->call("stop", {}, 2s).value()["ok"], true);
  waitForStatus(*client, 1);
  // After stop, global IPv6 works again.
  EXPECT_EQ(ping6("2001:db8::1"), 0) << "IPv6 works again after the tunnel";
}

// Runs `body` in a child process with the given identity; returns its exit code.
int asUser(uid_t uid, std::vector<gid_t> groups, const std::function<int()>& body) {
  // The parent only waits. The child takes the identity and runs the body.
  const pid_t child = ::fork();
  if (child == 0) {
    // setgroups comes first, then the gid, then the uid, because after setuid the process could no
    // longer change its groups or gid. Any failure exits with 100, a code the bodies in these
    // tests never return.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal reports 101.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(VelundTest, TheControlSocketRefusesOutsidersAndBadRequests) {
  // Mode 0666 lets anyone connect, so velund's own check, not the file mode, decides who is
  // refused. A 700 ms request timeout keeps the stalled-client case short.
  Velund velund(*uplink_, dir_, {"--socket-mode", "0666", "--request-timeout-ms", "700"});
  auto client = velund.client();
  ASSERT_TRUE(client);
  const auto path = velund.socketPath();

  // 0: the reply had this error code; 1: it succeeded; other: something else went wrong.
  const auto statusAs = [&path](const std::string& code) {
    // The inner lambda is what runs as the other user. code is captured by value because statusAs
    // returns before the lambda runs.
    return [&path, code]() {
      auto c = ControlClient::connect(path, 2s);
      // A failed connect gives 0 only when it was refused with permissionDenied and the case
      // expects "connect".
      if (!c) return c.error() == make_error_code(ControlErrc::permissionDenied) && code == "connect" ? 0 : 2;
      auto reply = (*c)->call("start", {}, 2s);
      if (!reply) return 3;
      // A refused start must carry the expected code. noConfiguration shows that a group member
      // got past the access check.
      if ((*reply)["ok"] == false) return (*reply)["error"]["code"] == code ? 0 : 4;
      return 1;
    };
  };
  EXPECT_EQ(asUser(65534, {}, statusAs("permissionDenied")), 0) << "an outsider was let in";
  // With the control group, start reaches the manager and fails only because no configuration is
  // saved.
  EXPECT_EQ(asUser(65534, {kTestControlGroup}, statusAs("noConfiguration")), 0) << "a group member was refused";
  ::chmod(path.c_str(), 0660);  // the installed mode: outsiders cannot even connect
  // After 0660, connecting itself is refused with permissionDenied.
  EXPECT_EQ(asUser(65534, {}, statusAs("connect")), 0);

  // Malformed requests are answered and the connection goes on.
  ASSERT_FALSE(client->sendRaw("this is not json\n{\"method\":\"warp\"}\n", 2s));
  // Both lines went in one write, and each gets its own error reply, in order.
  EXPECT_EQ(json::parse(client->readLine(2s).value())["error"]["code"], "badRequest");
  EXPECT_EQ(json::parse(client->readLine(2s).value())["error"]["code"], "unknownMethod");
  EXPECT_EQ(client->call("status", {}, 2s).value()["ok"], true);
  // "%%" is refused as a clientToken, so the save fails with invalidParams.
  EXPECT_EQ(client->call("saveConfiguration", {{"configuration", {{"providerConfiguration", {{"clientToken", "%%"}}}}}}, 2s)
                .value()["error"]["code"],
            "invalidParams");

  // An oversized request gets an error and the connection is closed; others carry on.
  auto big = velund.client();
  // A separate connection is used, so closing it leaves client untouched.
  ASSERT_TRUE(big);
  // kMaxRequestSize plus 100 bytes with no newline goes past the limit.
  ASSERT_FALSE(big->sendRaw(std::string(kMaxRequestSize + 100, 'x'), 2s));
  EXPECT_EQ(json::parse(big->readLine(2s).value())["error"]["code"], "requestTooLarge");
  // After the error the connection is closed, so the next read fails.
  EXPECT_FALSE(big->readLine(1s));

  // A client that stalls half-way through a request blocks nobody and is cut off at its deadline.
  auto slow = velund.client();
  // Another separate connection, this time for the stalled request.
  ASSERT_TRUE(slow);
  // Half a request with no newline, so the line is never complete.
  ASSERT_FALSE(slow->sendRaw("{\"method\":", 2s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->call("status", {}, 2s).value()["ok"], true);
  // Other clients are answered within 300 ms while the slow one stalls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  // The 700 ms request timeout answers the slow client with requestTimeout, and then the
  // connection is closed.
  EXPECT_EQ(json::parse(slow->readLine(3s).value())["error"]["code"], "requestTimeout");
  EXPECT_FALSE(slow->readLine(1s));
  EXPECT_EQ(velund.kill(SIGTERM), 0);
}

}  // namespace
}  // namespace velun::daemon

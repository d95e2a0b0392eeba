// velun-relay as operators run it: options, the ready line, a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "reference/relay/relay_options.hpp"
#include "support/netns.hpp"
#include "test_pki.hpp"

namespace velun::reference {
namespace {

using velun::testing::TestPki;

// Returns the parsed config; an error message is recorded as a test failure, and std::get then
// throws, which ends the test.
RelayServiceConfig parsed(const std::vector<std::string>& arguments) {
  auto result = parseRelayOptions(arguments);
  if (const auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  return std::get<RelayOptions>(result).config;
}

// One command line sets every field. "--pki /p" derives key paths inside that directory, so the
// entry key becomes "/p/entry-relay.key". "--exit-relays DE2US1" yields two relays, while a bare
// "US" is refused below. "--fault-entry-code 3" selects the token-signature-not-valid reply.
TEST(RelayOptions, RolesPortsLocationAndFaults) {
  const RelayServiceConfig config =
      parsed({"--role", "entry", "--bind", "127.0.0.2", "--udp-port", "4000", "--wss-port", "4443", "--link",
              "127.0.0.3:5000", "--pki", "/p", "--country", "DE", "--region", "2", "--exit-relays", "DE2US1",
              "--fault-entry-code", "3", "--fault-exit-signature", "--fault-drop", "first-fragment", "--no-resend"});
  EXPECT_EQ(config.role, RelayRole::entry);
  EXPECT_EQ(config.bindAddress.to_string(), "127.0.0.2");
  EXPECT_EQ(config.udpPort, 4000);
  EXPECT_EQ(config.wssPort, 4443);
  EXPECT_EQ(config.exitLink->port(), 5000);
  EXPECT_EQ(config.pki.entryKey, "/p/entry-relay.key");
  EXPECT_EQ(config.exit.countryCode, "DE");
  EXPECT_EQ(config.exit.regionCode, 2);
  EXPECT_EQ(config.exit.exitRelays.size(), 2u);
  EXPECT_EQ(config.entry.faults.replyCode, ServerHelloReplyCode::REPLY_CODE_TOKEN_SIGNATURE_NOT_VALID);
  EXPECT_TRUE(config.exit.faults.wrongSignature);
  EXPECT_EQ(config.entry.faults.dropOnce, EntryFaults::Drop::firstFragment);
  EXPECT_FALSE(config.entry.faults.resendDuplicates);

  // Explicit key and certificate files work without "--pki". "--fault-foreign-wss-cert" replaces
  // the WSS chain with the unrelated leaf certificate from the PKI directory.
  const RelayServiceConfig explicitFiles = parsed({"--role", "exit", "--exit-key", "k.pem", "--exit-cert", "c.der"});
  EXPECT_EQ(explicitFiles.pki.exitKey, "k.pem");
  EXPECT_EQ(parsed({"--pki", "/p", "--fault-foreign-wss-cert"}).pki.wssChain, "/p/unrelated-leaf.cert.pem");
}

TEST(RelayOptions, ExitTunnelAndScrambling) {
  // "--scramble-every n" keeps n. "--scramble-all" is the same as n = 1. Without either option the
  // value is 0, and no TUN name is set.
  const RelayServiceConfig config = parsed({"--role", "exit", "--pki", "/p", "--exit-tun", "velunx%d", "--scramble-every", "3"});
  EXPECT_EQ(config.exitTunName, "velunx%d");
  EXPECT_EQ(config.exit.scrambleEvery, 3u);
  EXPECT_EQ(parsed({"--pki", "/p", "--scramble-all"}).exit.scrambleEvery, 1u);
  const RelayServiceConfig plain = parsed({"--pki", "/p"});
  EXPECT_FALSE(plain.exitTunName);
  EXPECT_EQ(plain.exit.scrambleEvery, 0u);
}

TEST(RelayOptions, UnusableCommandLinesSayWhy) {
  // Each line must produce an error string. For example, a port of 70000 does not fit in 16 bits,
  // a region of 10 and the three-letter country "USA" are refused where 2 and "DE" pass, and a TUN
  // name of 25 characters exceeds the Linux interface-name limit.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--role"},
      {"--role", "middle", "--pki", "/p"},
      {"--udp-port", "70000", "--pki", "/p"},
      {"--region", "10", "--pki", "/p"},
      {"--country", "USA", "--pki", "/p"},
      {"--fault-exit-code", "8", "--pki", "/p"},
      {"--exit-relays", "US", "--pki", "/p"},
      {"--link", "nohost", "--role", "entry", "--pki", "/p"},
      {"--role", "entry", "--pki", "/p"},  // no link address
      {},                                   // no keys
      {"--fault-foreign-wss-cert", "--entry-key", "e", "--exit-key", "k", "--exit-cert", "c", "--no-wss"},
      {"--role", "entry", "--link", "127.0.0.1:5000", "--pki", "/p", "--exit-tun", "velunx%d"},
      {"--exit-tun", "a-name-too-long-for-linux", "--pki", "/p"},
      {"--scramble-every", "0", "--pki", "/p"},
  };
  for (const auto& arguments : cases) {
    const auto result = parseRelayOptions(arguments);
    // Printing the arguments shows which command line was accepted by mistake.
    EXPECT_TRUE(std::holds_alternative<std::string>(result)) << ::testing::PrintToString(arguments);
  }
}

// Reads the child's output until a line arrives or the deadline passes.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  // The function reads one byte at a time, so nothing past the newline is consumed; a later call
  // still finds the next line. It returns a partial or empty line on timeout, end of file or a
  // read error.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    // The remaining time is recomputed on each pass, so the whole line shares one deadline rather
    // than one deadline per byte.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

struct Child {
  // Both fields keep -1 when the pipe cannot be created, and the tests reject that with ASSERT_GE
  // on pid.
  pid_t pid = -1;
  int out = -1;
};

// velun-relay (or a command that execs it) with its standard output on a pipe.
Child launch(const std::vector<std::string>& command) {
  int out[2];
  // The child writes into out[1] and the parent reads out[0].
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    // The pointers stay valid until execvp because the caller's command vector outlives the call.
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closes its copy of the write end, so read returns 0 once every writer in the child
  // side has closed it.
  return {pid, out[0]};
}

// SIGTERM, then the last line and a clean exit within the deadline.
void stopCleanly(const Child& child) {
  ::kill(child.pid, SIGTERM);
  // The stop line must arrive within 10 seconds of SIGTERM, through the same pipe that carried the
  // ready line.
  EXPECT_EQ(readLine(child.out, std::chrono::seconds(10)), "velun-relay stopped\n");
  int status = -1;
  // This polls for up to 1000 × 10 ms, about 10 seconds. While the child runs, status stays -1.
  for (int i = 0; i < 1000 && ::waitpid(child.pid, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
  // If there is no normal exit, SIGKILL and a blocking waitpid make sure no process outlives the
  // test.
  if (!WIFEXITED(status)) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(child.out);
}

TEST(RelayExecutable, PrintsItsPortsWhenReadyAndStopsOnSigterm) {
  // The certificates come from the prepared test PKI directory, and the test cannot run without
  // it.
  ASSERT_FALSE(TestPki::directory().empty());
  const Child child = launch({VELUN_RELAY_EXECUTABLE, "--pki", TestPki::directory().string(), "--country", "DE",
                              "--region", "2"});
  ASSERT_GE(child.pid, 0);
  const std::string ready = readLine(child.out, std::chrono::seconds(10));
  // With no "--role" the relay runs as both. It must report nonzero UDP and WSS ports and link=0.
  EXPECT_TRUE(std::regex_match(ready, std::regex("velun-relay ready role=both udp=[1-9][0-9]* wss=[1-9][0-9]* link=0\n")))
      << ready;
  stopCleanly(child);
}

// The exit relay as the end-to-end scripts start it: in a namespace, with its TUN device.
TEST(RelayExecutable, ExitNamesItsTunDeviceAndRemovesItOnStop) {
  ASSERT_FALSE(TestPki::directory().empty());
  // The test is skipped, with the reason, when network namespaces cannot be used on this host.
  if (const auto why = velun::testing::namespaceTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const velun::testing::Netns netns("exit");
  const Child child = launch({"ip", "netns", "exec", netns.name(), VELUN_RELAY_EXECUTABLE, "--role", "exit", "--pki",
                              TestPki::directory().string(), "--link-port", "0", "--exit-tun", "velunx%d"});
  ASSERT_GE(child.pid, 0);
  const std::string ready = readLine(child.out, std::chrono::seconds(10));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(ready, match, std::regex("velun-relay ready role=exit udp=0 wss=0 link=[1-9][0-9]* tun=(velunx[0-9]+)\n")))
      << ready;
  const std::string tun = match[1];
  // The device must exist inside the namespace while the relay runs, and it must be gone after a
  // clean stop.
  EXPECT_EQ(netns.run("ip link show " + tun + " >/dev/null 2>&1"), 0);
  stopCleanly(child);
  EXPECT_NE(netns.run("ip link show " + tun + " >/dev/null 2>&1"), 0);
}

}  // namespace
}  // namespace velun::reference

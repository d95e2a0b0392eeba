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
#include "test_pki.hpp"

namespace velun::reference {
namespace {

using velun::testing::TestPki;

RelayServiceConfig parsed(const std::vector<std::string>& arguments) {
  auto result = parseRelayOptions(arguments);
  if (const auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  return std::get<RelayOptions>(result).config;
}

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

  const RelayServiceConfig explicitFiles = parsed({"--role", "exit", "--exit-key", "k.pem", "--exit-cert", "c.der"});
  EXPECT_EQ(explicitFiles.pki.exitKey, "k.pem");
  EXPECT_EQ(parsed({"--pki", "/p", "--fault-foreign-wss-cert"}).pki.wssChain, "/p/unrelated-leaf.cert.pem");
}

TEST(RelayOptions, UnusableCommandLinesSayWhy) {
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
  };
  for (const auto& arguments : cases) {
    const auto result = parseRelayOptions(arguments);
    EXPECT_TRUE(std::holds_alternative<std::string>(result)) << ::testing::PrintToString(arguments);
  }
}

// Reads the child's output until a line arrives or the deadline passes.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  return line;
}

TEST(RelayExecutable, PrintsItsPortsWhenReadyAndStopsOnSigterm) {
  ASSERT_FALSE(TestPki::directory().empty());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string pki = TestPki::directory().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(VELUN_RELAY_EXECUTABLE, "velun-relay", "--pki", pki.c_str(), "--country", "DE", "--region", "2",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string ready = readLine(out[0], std::chrono::seconds(10));
  EXPECT_TRUE(std::regex_match(ready, std::regex("velun-relay ready role=both udp=[1-9][0-9]* wss=[1-9][0-9]* link=0\n")))
      << ready;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(readLine(out[0], std::chrono::seconds(10)), "velun-relay stopped\n");
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace velun::reference

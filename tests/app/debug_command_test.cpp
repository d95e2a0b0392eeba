// velun debug handshake against the reference relay running on its own thread.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/cli/command_table.hpp"
#include "core/base/log.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/relay_address.hpp"
#include "core/settings/common.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/relay_service.hpp"
#include "test_pki.hpp"
#include "tunnel/handshake/key_log.hpp"

namespace velun::cli {
namespace {

namespace fs = std::filesystem;
using testing::TestPki;

class DebugHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestPki::directory().empty());
    log::muteDiagnostics(true);
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
    // The process id in the name keeps concurrent test processes from sharing keys.log or
    // settings.db.
    dir = fs::temp_directory_path() / ("velun-debug-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv(KEY_LOG_ENVIRONMENT, (dir / "keys.log").c_str(), 1);
    auto config = reference::RelayServiceConfig::forTests(TestPki::directory());
    // The relay is started on the executor before io.run() begins on its own thread; the work
    // guard member keeps run() from returning while the relay has nothing queued.
    relay = reference::RelayService::start(io.get_executor(), config);
    thread = std::thread([this] { io.run(); });
    common = *Common::open((dir / "settings.db").string());
  }

  // Stops the relay first, then drops the work guard and stops the io_context so run() returns
  // even with handlers pending and join() cannot block.
  void TearDown() override {
    relay->stop();
    guard.reset();
    io.stop();
    thread.join();
    ::unsetenv(KEY_LOG_ENVIRONMENT);
    log::muteDiagnostics(false);
    fs::remove_all(dir);
  }

  // Writes connector.json aimed at loopback with the given UDP port and the relay's real WSS port,
  // plus an empty token file; passing a port where nothing listens makes the UDP handshake fail on
  // purpose.
  void writeConnector(std::uint16_t udpPort) {
    ConnectorData connector;
    IpGeoInfoData geo;
    geo.ip = scrambleRelayAddress("127.0.0.1");
    connector.geoInfo = geo;
    connector.udpPort = udpPort;
    connector.wssPort = relay->wssPort();
    connector.wssEnabled = true;
    // The public key comes from the same test PKI directory the relay was configured from.
    connector.publicKey = PublicKey(TestPki::readBytes("entry-relay.pub.der"));
    // The country code set here is what the output check for "exit country: US" looks for.
    connector.selectedServer = CountryRegionHostsData("US", 1);
    std::ofstream(dir / "connector.json") << connector.encode();
    std::ofstream(dir / "token.json") << ClientTokenData{}.encode();
  }

  // Runs the CLI command in-process and non-interactively with captured streams; the settings
  // callback always hands back the fixture's Common, and stdout and stderr are joined into output
  // so assertions can match text written to either.
  int run(const std::string& protocol, std::string& output) {
    std::ostringstream out, err;
    std::istringstream in;
    CliContext context{.words = {},
                       .out = out,
                       .err = err,
                       .in = in,
                       .interactive = false,
                       .settings = [this] { return Result<std::shared_ptr<Common>>(common); },
                       .dispatcher = {}};
    const std::vector<std::string> words = {"debug", "handshake", "--connector", (dir / "connector.json").string(),
                                            "--token", (dir / "token.json").string(), "--protocol", protocol};
    const int exit = runCommand(words, std::move(context));
    output = out.str() + err.str();
    return exit;
  }

  fs::path dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::shared_ptr<reference::RelayService> relay;
  std::shared_ptr<Common> common;
};

TEST_F(DebugHandshake, ReportsEachProtocolAndWritesTheKeyLog) {
  writeConnector(relay->udpPort());
  // All three protocols run against the same relay and key log, so lines accumulate across
  // iterations.
  for (const std::string protocol : {"udp", "wss", "wss-udp"}) {
    std::string output;
    EXPECT_EQ(run(protocol, output), EXIT_OK) << protocol << ": " << output;
    EXPECT_NE(output.find("handshake succeeded in "), std::string::npos) << output;
    EXPECT_NE(output.find("exit country: US"), std::string::npos) << output;
  }
  std::ifstream log(dir / "keys.log");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(log, line)) lines.push_back(line);
  // Three successful handshakes giving six lines means two per handshake; the first pair is
  // checked as an entry line followed by an exit line.
  ASSERT_EQ(lines.size(), 6u);
  // rfind with start position 0 tests only whether the line begins with the prefix.
  EXPECT_EQ(lines[0].rfind("entry ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("exit ", 0), 0u);
  EXPECT_NE(lines[1].find(" cwe="), std::string::npos);
  // The key log must be created without read permission for others.
  EXPECT_EQ(fs::status(dir / "keys.log").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(DebugHandshake, FailureExitsNonZeroWithTheReason) {
  writeConnector(1);  // nothing listens there
  std::string output;
  EXPECT_EQ(run("udp", output), EXIT_REFUSED);
  EXPECT_NE(output.find("handshake failed after"), std::string::npos) << output;
  // A handshake that fails must not leave a key log file behind.
  EXPECT_FALSE(fs::exists(dir / "keys.log"));
}

}  // namespace
}  // namespace velun::cli

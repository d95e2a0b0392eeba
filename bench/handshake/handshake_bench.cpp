// Wall time of whole handshakes on loopback against the reference relay (both roles in
// this process): UDP, secure WebSocket, and the time to fail against a relay that
// answers a non-success reply code. Report the median of the repetitions.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/records/relay_address.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/relay_service.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/handshake/handshake_utils_ws.hpp"

namespace velun {
namespace {

namespace fs = std::filesystem;

// The PKI made by scripts/make-test-pki.sh; VELUN_TEST_PKI_DIR names it.
fs::path pkiDirectory() {
  // The environment variable wins; otherwise the directory fixed at build time is used.
  const char* dir = std::getenv("VELUN_TEST_PKI_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(VELUN_DEFAULT_TEST_PKI_DIR);
}

// A single io_context drives both the in-process relay and the client handshakes. The relay starts
// in the constructor and is stopped in the destructor.
struct Bench {
  boost::asio::io_context io;
  std::shared_ptr<reference::RelayService> relay;
  std::shared_ptr<Common> common;
  std::shared_ptr<boost::asio::ssl::context> tls;
  ConnectorData connector;

  // The CA path is exported before configureTlsContext is called further down.
  explicit Bench(const reference::RelayServiceConfig& config) {
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, (pkiDirectory() / "velun-intermediate.cert.der").c_str(), 1);
    relay = reference::RelayService::start(io.get_executor(), config);
    // The database name includes the process id, and the file is removed first, so each run starts
    // from an empty database.
    const fs::path db = fs::temp_directory_path() / ("velun-bench-" + std::to_string(::getpid()) + ".db");
    fs::remove(db);
    common = *Common::open(db.string());
    tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    CertificateUtils::configureTlsContext(tls->native_handle());
    IpGeoInfoData geo;
    // The connector points at loopback and at the ports of the relay started above.
    geo.ip = scrambleRelayAddress("127.0.0.1");
    connector.geoInfo = geo;
    connector.udpPort = relay->udpPort();
    connector.wssPort = relay->wssPort();
    connector.wssEnabled = true;
    std::ifstream key(pkiDirectory() / "entry-relay.pub.der", std::ios::binary);
    // The whole key file is read. If the file is missing, the bytes are empty.
    connector.publicKey = PublicKey(Bytes(std::istreambuf_iterator<char>(key), {}));
    // "DE" and 2 match the exit country and region set in relayConfig.
    connector.selectedServer = CountryRegionHostsData("DE", 2);
  }
  ~Bench() {
    relay->stop();
    // Stopping only schedules work, so the context runs briefly to let pending handlers finish.
    io.run_for(std::chrono::milliseconds(50));
  }

  // Spawns the handshake and then drives the context until the coroutine stores its result. result
  // is captured by reference; this is sound because the loop does not return before the result is
  // set. utils is captured by value, which keeps the handshake object alive until the coroutine
  // ends.
  bool run(TransferProtocol protocol) {
    std::optional<Result<HandshakeResult>> result;
    connector.selectedProtocol = protocol;
    const ClientTokenData token;
    if (protocol == TransferProtocol::UDP) {
      auto utils = std::make_shared<HandshakeUtils>(io.get_executor(), token, VPNType::twoVPNNodes, connector, common);
      boost::asio::co_spawn(io, [&, utils]() -> boost::asio::awaitable<void> {
        result = co_await utils->performHandshake();
      }, boost::asio::detached);
    } else {
      auto utils = std::make_shared<HandshakeUtilsWS>(io.get_executor(), token, toBytes(token.encode()), connector,
                                                      protocol, common, tls);
      boost::asio::co_spawn(io, [&, utils]() -> boost::asio::awaitable<void> {
        result = co_await utils->performHandshake();
        // The WebSocket is closed so the connection does not outlive the iteration.
        if (utils->webSocketClient()) utils->webSocketClient()->close();
      }, boost::asio::detached);
    }
    while (!result) {
      // run_one_for returns right away once the context has stopped, so it must be restarted
      // before the next wait. Each wait gives up after 15 seconds.
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::seconds(15));
    }
    return result->ok();
  }
};

reference::RelayServiceConfig relayConfig() {
  auto config = reference::RelayServiceConfig::forTests(pkiDirectory());
  config.exit.countryCode = "DE";
  config.exit.regionCode = 2;
  return config;
}

// The relay and client state are built once, before the timed loop. Each iteration performs one
// whole handshake and flags an error when the success or failure does not match expectSuccess.
void runHandshakes(benchmark::State& state, TransferProtocol protocol, bool expectSuccess,
                   const reference::RelayServiceConfig& config) {
  Bench bench(config);
  for (auto _ : state) {
    if (bench.run(protocol) != expectSuccess) state.SkipWithError("unexpected outcome");
  }
}

void BM_UdpHandshake(benchmark::State& state) { runHandshakes(state, TransferProtocol::UDP, true, relayConfig()); }
void BM_WssHandshake(benchmark::State& state) { runHandshakes(state, TransferProtocol::WSS, true, relayConfig()); }
void BM_KnownFailure(benchmark::State& state) {
  auto config = relayConfig();
  // The entry relay is made to answer with a token-expired reply, so the time measured is the time
  // to fail.
  config.entry.faults.replyCode = ServerHelloReplyCode::REPLY_CODE_TOKEN_EXPIRED;
  runHandshakes(state, TransferProtocol::UDP, false, config);
}

// Real time is measured because a handshake mostly waits on I/O. Each benchmark runs 20 iterations
// in each of 3 repetitions.
BENCHMARK(BM_UdpHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_WssHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);
BENCHMARK(BM_KnownFailure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);

}  // namespace
}  // namespace velun

BENCHMARK_MAIN();

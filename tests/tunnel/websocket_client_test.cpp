/*
 * Tests WebSocketClient against a reference WSS relay on loopback, signed by a test PKI whose
 * intermediate certificate is given to the client through an environment variable. The fixture
 * starts the server and records what the server sees: sessions, texts, binaries and close codes.
 * It also records each failure the client reports. Tests drive the single io_context with runUntil
 * until an expected event shows up. They cover the handshake loop, the data loop, certificate
 * refusal, loss of the relay and reconnects, the message-size bound, the connect timeout, close
 * during a reconnect pause, unusable URLs and the socket hook.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "core/trust/certificate_utils.hpp"
#include "reference/relay/wss_server.hpp"
#include "support/run_until.hpp"
#include "test_pki.hpp"
#include "tunnel/transport/websocket_client.hpp"

namespace velun::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing::TestPki;
using velun::testing::runUntil;

class WebSocketClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite. It puts the intermediate's path in the environment before any test
  // builds a client context in clientTls.
  static void SetUpTestSuite() {
    ASSERT_FALSE(TestPki::directory().empty()) << "test PKI could not be made";
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }

  // Each call makes a fresh TLS client context. A configuration failure is recorded as a non-fatal
  // test failure, and the context is returned anyway.
  std::shared_ptr<boost::asio::ssl::context> clientTls() {
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    EXPECT_TRUE(CertificateUtils::configureTlsContext(tls->native_handle()));
    return tls;
  }

  // A relay endpoint on loopback with the given leaf ("relay-wss" chains to the intermediate).
  void startServer(const std::string& leaf = "relay-wss") {
    // Only the default leaf is served with a chain file; every other leaf is served from its lone
    // certificate PEM.
    const std::string chain = leaf == "relay-wss" ? TestPki::path("relay-wss.chain.pem").string()
                                                  : TestPki::path(leaf + ".cert.pem").string();
    auto tls = reference::makeServerTlsContext(chain, TestPki::path(leaf + ".key").string());
    // Each session is recorded first, and then the test's onOpen hook runs if one is set, so a
    // test can make the server send as soon as a client opens.
    handler.onOpen = [this](const std::shared_ptr<reference::WssSession>& session) {
      sessions.push_back(session);
      if (onOpen) onOpen(session);
    };
    handler.onText = [this](const std::shared_ptr<reference::WssSession>&, std::string text) {
      textsReceived.push_back(std::move(text));
    };
    handler.onBinary = [this](const std::shared_ptr<reference::WssSession>&, ByteView data) {
      binariesReceived.emplace_back(data.begin(), data.end());
    };
    // The code recorded is the one the session holds at close, not the error code passed in.
    handler.onClose = [this](const std::shared_ptr<reference::WssSession>& session, std::error_code) {
      closeCodes.push_back(session->closeCode());
    };
    // Port 0 lets the system pick a free port; url() reads it back from localEndpoint.
    server = reference::WssServer::create(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, tls,
                                          handler);
  }

  // The default query holds '+', '/' and '=', so a test can check that the target reaches the
  // server unaltered.
  std::string url(const std::string& target = "/velunvpn?sessionToken=U&clientTokenCompressed=false&clientToken=a+/=") {
    return "wss://127.0.0.1:" + std::to_string(server->localEndpoint().port()) + target;
  }

  // Lets a test change a few default options inline, for example options([](auto& o) {
  // o.reconnectPause = 10s; }).
  template <class Edit>
  static WebSocketClientOptions options(Edit edit) {
    WebSocketClientOptions result;
    edit(result);
    return result;
  }

  // Always overwrites options.tls with a fresh context, and appends every failure the client
  // reports to failures.
  std::shared_ptr<WebSocketClient> makeClient(const std::string& urlText, WebSocketClientOptions options = {}) {
    options.tls = clientTls();
    auto client = WebSocketClient::create(io.get_executor(), urlText, std::move(options));
    client->onFailure([this](std::error_code ec) { failures.push_back(ec); });
    return client;
  }

  // One io_context drives both the relay and the client in each test, except
  // CloseCancelsThePendingReconnect.
  boost::asio::io_context io;
  reference::WssHandler handler;
  std::shared_ptr<reference::WssServer> server;
  std::function<void(const std::shared_ptr<reference::WssSession>&)> onOpen;
  std::vector<std::shared_ptr<reference::WssSession>> sessions;
  std::vector<std::string> textsReceived;
  std::vector<Bytes> binariesReceived;
  std::vector<int> closeCodes;
  // Error codes from the client's onFailure, in the order they came.
  std::vector<std::error_code> failures;
};

// On open the server sends a binary message and then two texts. The client must skip the binary
// and take the first text as the server hello.
TEST_F(WebSocketClientTest, HandshakeLoopTakesTheFirstTextAndIgnoresBinary) {
  startServer();
  onOpen = [](const std::shared_ptr<reference::WssSession>& session) {
    session->sendBinary(Bytes{1, 2, 3});
    session->sendText("server hello");
    session->sendText("second text");
  };
  const std::string target = "/velunvpn?sessionToken=U&clientTokenCompressed=false&clientToken=a+/=";
  auto client = makeClient(url(target));
  std::vector<WebSocketClientState> states;
  client->observeState([&](WebSocketClientState s) { states.push_back(s); });
  ASSERT_TRUE(client->connect());
  EXPECT_TRUE(client->opened());
  EXPECT_TRUE(client->hasTask());
  // The expected state list begins with invalid, which the observer has already recorded by the
  // time this setState(opened) runs.
  client->setState(WebSocketClientState::opened);
  client->startHandshakeReceiveLoop();
  EXPECT_TRUE(client->sendText("exit hello"));

  ASSERT_TRUE(runUntil(io, [&] { return client->state() == WebSocketClientState::handshaked; }));
  EXPECT_EQ(client->serverHello(), "server hello");
  EXPECT_EQ(states, (std::vector{WebSocketClientState::invalid, WebSocketClientState::opened,
                                 WebSocketClientState::handshaked}));
  ASSERT_TRUE(runUntil(io, [&] { return !textsReceived.empty(); }));
  EXPECT_EQ(textsReceived.front(), "exit hello");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->target(), target);
  // The loop stopped at the first text: the second one is never taken.
  io.run_for(50ms);
  // After 50 ms more, the hello is still the first text, so the second text was never taken.
  EXPECT_EQ(client->serverHello(), "server hello");

  // opened() and hasTask() turn false at once. The server then sees close code 1001, the WebSocket
  // "going away" code.
  client->close();
  EXPECT_FALSE(client->opened());
  EXPECT_FALSE(client->hasTask());
  ASSERT_TRUE(runUntil(io, [&] { return !closeCodes.empty(); }));
  EXPECT_EQ(closeCodes.front(), 1001);
  EXPECT_TRUE(failures.empty());
}

// Twenty client messages must arrive in order and unchanged, and then one server message must
// reach the data handler.
TEST_F(WebSocketClientTest, DataLoopCarriesBinaryMessagesBothWays) {
  startServer();
  std::vector<Bytes> received;
  auto client = makeClient(url());
  ASSERT_TRUE(client->connect());
  client->startDataReceiveLoop([&](ByteView data) { received.emplace_back(data.begin(), data.end()); });
  // Bytes(100 + i, i) is a count-and-fill construction: message i is 100 + i bytes, each equal to
  // i.
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_TRUE(client->sendBinary(Bytes(100 + i, i)));
  ASSERT_TRUE(runUntil(io, [&] { return binariesReceived.size() == 20; }));
  for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(binariesReceived[i], Bytes(100 + i, i));
  sessions.at(0)->sendBinary(Bytes{9, 8, 7});
  ASSERT_TRUE(runUntil(io, [&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], (Bytes{9, 8, 7}));
  client->close();
}

TEST_F(WebSocketClientTest, CertificateOutsideTheIntermediateIsRefusedAtOnce) {
  // No leaf here chains to the intermediate, so each must fail in under 2 s without the server
  // opening a session. Stopping the server and clearing failures lets the next leaf start fresh,
  // since startServer replaces server.
  for (const std::string leaf : {"unrelated-leaf", "self-signed-leaf", "expired-leaf"}) {
    startServer(leaf);
    auto client = makeClient(url());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->connect());
    client->startHandshakeReceiveLoop();
    ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }, 5s)) << leaf;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << leaf;
    EXPECT_FALSE(client->opened()) << leaf;
    EXPECT_FALSE(client->hasTask()) << leaf;
    EXPECT_TRUE(sessions.empty()) << leaf;
    EXPECT_NE(client->state(), WebSocketClientState::handshaked);
    client->close();
    server->stop();
    failures.clear();
  }
}

// With a 10 s reconnect pause, an aborted session leaves the client closed. Its state stays
// opened, the last state set, and sends are refused.
TEST_F(WebSocketClientTest, RelayThatVanishesLeavesTheClientClosedWithItsLastState) {
  startServer();
  auto client = makeClient(url(), options([](auto& o) { o.reconnectPause = 10s; }));
  ASSERT_TRUE(client->connect());
  client->setState(WebSocketClientState::opened);
  client->startDataReceiveLoop([](ByteView) {});
  ASSERT_TRUE(runUntil(io, [&] { return sessions.size() == 1; }));
  sessions[0]->abort();
  ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }));
  EXPECT_FALSE(client->opened());
  EXPECT_FALSE(client->hasTask());
  EXPECT_EQ(client->state(), WebSocketClientState::opened);
  EXPECT_FALSE(client->sendBinary(Bytes{1}));
  client->close();
}

// With only a 20 ms pause, the receive loop dials again after the abort, and the relay sees a
// second session.
TEST_F(WebSocketClientTest, ReceiveLoopReconnectsAfterTheConnectionIsLost) {
  startServer();
  auto client = makeClient(url(), options([](auto& o) { o.reconnectPause = 20ms; }));
  ASSERT_TRUE(client->connect());
  client->startDataReceiveLoop([](ByteView) {});
  ASSERT_TRUE(runUntil(io, [&] { return sessions.size() == 1; }));
  sessions[0]->abort();
  ASSERT_TRUE(runUntil(io, [&] { return sessions.size() == 2; }));
  EXPECT_TRUE(client->opened());
  client->close();
}

// A relay may not make the client buffer more than one message of the wire's size.
TEST_F(WebSocketClientTest, MessageLargerThanTheBoundFailsTheConnection) {
  startServer();
  std::vector<std::size_t> received;
  auto client = makeClient(url(), options([](auto& o) { o.reconnectPause = 10s; }));
  ASSERT_TRUE(client->connect());
  client->startDataReceiveLoop([&](ByteView data) { received.push_back(data.size()); });
  ASSERT_TRUE(runUntil(io, [&] { return sessions.size() == 1; }));
  sessions[0]->sendBinary(Bytes(WebSocketClientOptions{}.maxMessageSize, 0x01));
  ASSERT_TRUE(runUntil(io, [&] { return received.size() == 1; }));
  sessions[0]->sendBinary(Bytes(WebSocketClientOptions{}.maxMessageSize + 1, 0x02));
  ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }, 5s));
  EXPECT_EQ(received, std::vector<std::size_t>{WebSocketClientOptions{}.maxMessageSize});
  client->close();
}

// This acceptor takes the TCP connection but never answers TLS, so the failure has to come from
// the 200 ms connect timeout.
TEST_F(WebSocketClientTest, SilentServerEndsWithinTheConnectTimeout) {
  tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket accepted(io);
  silent.async_accept(accepted, [](const boost::system::error_code&) {});
  auto client = makeClient("wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/velunvpn",
                           options([](auto& o) { o.connectTimeout = 200ms; }));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(client->opened());
}

// close() ends everything the client had pending, the reconnect pause included: the
// event loop is free at once (a caller that runs it to its end returns in time).
TEST_F(WebSocketClientTest, CloseCancelsThePendingReconnect) {
  // The acceptor closes at the end of the block, so nothing listens on the port it got and every
  // connect there fails.
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  // A separate io_context, so run_for measures only this client's pending work.
  boost::asio::io_context own;
  WebSocketClientOptions settings;
  settings.tls = clientTls();
  settings.reconnectPause = 5s;
  auto client = WebSocketClient::create(own.get_executor(), "wss://127.0.0.1:" + std::to_string(port) + "/velunvpn",
                                        settings);
  bool failed = false;
  client->onFailure([&](std::error_code) { failed = true; });
  ASSERT_TRUE(client->connect());
  client->startDataReceiveLoop([](ByteView) {});
  ASSERT_TRUE(runUntil(own, [&] { return failed; }, 5s));
  client->close();
  const auto started = std::chrono::steady_clock::now();
  // If the 5 s reconnect timer were still pending, run_for would wait for it. Returning in under 1
  // s shows that close cancelled it.
  own.run_for(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Port 99999 is above 65535, so connect refuses at once, with no task, no connection and the state
// still invalid.
TEST_F(WebSocketClientTest, UnusableUrlMakesNoConnection) {
  auto client = makeClient("wss://relay:99999/velunvpn");
  EXPECT_FALSE(client->connect());
  EXPECT_FALSE(client->hasTask());
  EXPECT_FALSE(client->opened());
  EXPECT_FALSE(client->sendText("x"));
  EXPECT_EQ(client->state(), WebSocketClientState::invalid);
}

// prepareSocket receives the socket's descriptor, and seen stays -1 unless the hook ran.
TEST_F(WebSocketClientTest, RoutingHookSeesTheSocketBeforeItConnects) {
  startServer();
  int seen = -1;
  auto client = makeClient(url(), options([&](auto& o) { o.prepareSocket = [&](int fd) { seen = fd; }; }));
  ASSERT_TRUE(client->connect());
  client->startDataReceiveLoop([](ByteView) {});
  ASSERT_TRUE(runUntil(io, [&] { return sessions.size() == 1; }));
  EXPECT_GE(seen, 0);
  client->close();
}

}  // namespace
}  // namespace velun::tunnel

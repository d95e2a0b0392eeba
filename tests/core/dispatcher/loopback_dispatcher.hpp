/*
 * A loopback fixture for the exchange tests. It starts the reference dispatcher proxy service on
 * an IoThread, using the test PKI files and an accounts database and settings store in a temporary
 * directory, and publishes two proxy-list pages. It also builds client options that reach that
 * service through encrypted page URLs and host-resolution overrides. A test stores an account with
 * put(), stores credentials with signInAs(), and runs one request with send() or sendWith(). It
 * then reads the decoded POST and its cookie back from the requests the service recorded. The
 * destructor joins the io thread before the members built on the context are destroyed.
 */
#pragma once
// A reference dispatcher proxy on loopback with its own io thread, a settings file for
// the client and a client configured to reach it: the fixture of the exchange tests.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../settings/temp_dir.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/settings/common.hpp"
#include "reference/dispatcher/dispatcher_proxy_service.hpp"
#include "reference/dispatcher/reference_dispatcher.hpp"
#include "test_pki.hpp"

namespace velun::testing {

inline constexpr const char* TEST_USERNAME = "j\xc3\xbcrgen@example.test";  // not ASCII on purpose
inline constexpr const char* TEST_PASSWORD = "correct horse";

// An io_context run on its own thread for servers that tests talk to synchronously.
class IoThread {
 public:
  // The work guard keeps run() from returning while no handler is queued; io_ and work_ are
  // declared before thread_, so both exist when the thread starts.
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { stopThread(); }
  // Objects made on the context must be destroyed after this and before the context.
  void stopThread() {
    // Calling it twice is harmless, since an explicit call followed by the destructor finds the
    // thread already joined and returns.
    if (!thread_.joinable()) return;
    // Both the guard reset and stop() are needed: stop() makes run() return even with handlers
    // still pending.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A proxy record for a host on the service's port.
inline DispatcherProxy proxyAt(std::string host, std::string cookie, bool dummy = false) {
  DispatcherProxy proxy;
  proxy.hostname = std::move(host);
  proxy.cookie = std::move(cookie);
  proxy.freeUsers = proxy.payingUsers = true;
  proxy.dummy = dummy;
  return proxy;
}

// completions counts every callback call, so a test can detect a second completion; elapsed runs
// from before the client is built until the outcome is ready.
struct SendResult {
  DispatcherOutcome outcome;
  int completions = 0;
  std::chrono::milliseconds elapsed{0};
};

class LoopbackDispatcher {
 public:
  explicit LoopbackDispatcher(std::string address = "127.0.0.1", std::uint16_t port = 0,
                              std::string certificate = "dispatcher-proxy") {
    ::setenv("VELUN_CA_CERT", TestPki::path("velun-intermediate.cert.der").c_str(), 1);
    reference::DispatcherProxyServiceConfig config;
    config.address = std::move(address);
    config.port = port;
    // Only the default certificate name uses its chain file. Any other name, say "x", uses
    // x.cert.pem with x.key.
    const bool trusted = certificate == "dispatcher-proxy";
    config.certificateChainPem = TestPki::path(certificate + (trusted ? ".chain.pem" : ".cert.pem")).string();
    config.privateKeyPem = TestPki::path(certificate + ".key").string();
    config.tokenKeyPem = TestPki::path("entry-relay.key").string();
    // The service and the AccountStore opened below share this accounts.db file.
    config.accountsDatabase = dir_.file("accounts.db");
    reference::EntryRelayConfig relay;
    relay.address = "127.0.0.1";
    relay.udpPort = 4500;
    relay.wssPort = 4443;
    relay.wssEnabled = true;
    relay.publicKeyHex = TestPki::readText("entry-relay.pub.hex");
    relay.exits.emplace_back("US", 1);
    relay.exits.emplace_back("DE", 2);
    config.policy.entryRelays.push_back(relay);
    auto service = reference::DispatcherProxyService::start(io_.io().get_executor(), std::move(config));
    if (!service) throw std::runtime_error("cannot start the reference dispatcher: " + service.error().message());
    service_ = std::move(*service);
    auto accounts = reference::AccountStore::open(dir_.file("accounts.db"));
    if (!accounts) throw std::runtime_error("cannot open the accounts");
    accounts_ = std::move(*accounts);
    auto common = Common::open(dir_.file("settings.db"));
    if (!common) throw std::runtime_error("cannot open the settings");
    common_ = std::move(*common);
    setPages({proxyAt("127.0.0.1", "page1")}, {proxyAt("127.0.0.1", "page2")});
  }

  ~LoopbackDispatcher() { io_.stopThread(); }

  reference::DispatcherProxyService& service() { return *service_; }
  reference::AccountStore& accounts() { return *accounts_; }
  Common& common() { return *common_; }
  std::shared_ptr<Common> commonPtr() { return common_; }
  std::uint16_t port() const { return service_->port(); }
  const TempDir& dir() const { return dir_; }

  std::string pageUrl(int page) const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/proxies" + std::to_string(page);
  }

  void setPages(const std::vector<DispatcherProxy>& first, const std::vector<DispatcherProxy>& second) {
    service_->setPage("/proxies1", reference::renderProxyListPage(first));
    service_->setPage("/proxies2", reference::renderProxyListPage(second));
  }

  // A valid account; change it before put().
  static reference::Account account() {
    reference::Account account;
    account.username = TEST_USERNAME;
    account.password = TEST_PASSWORD;
    account.plan = 2;
    // Expires one hour after the current system time in milliseconds.
    account.accountExpireMs = reference::ReferenceDispatcher::systemClockMs() + 3600 * 1000;
    account.promotionExpireMs = 1999;
    account.deviceLimit = 2;
    return account;
  }
  void put(const reference::Account& account) {
    // A truthy return from put is treated as a failure.
    if (accounts_->put(account, 1000)) throw std::runtime_error("cannot store the account");
  }
  // Stores the credentials in the shared Common that each client of sendWith is built with.
  void signInAs(const std::string& username, const std::string& password) {
    common_->setText("username", username);
    common_->setText("password", password);
  }

  DispatcherServiceOptions clientOptions() const {
    DispatcherServiceOptions options;
    options.proxyPort = port();
    // Both built-in page URLs are given in their encryptText form, not as plain text.
    options.builtInProxyUrl = encryptText(pageUrl(1));
    options.builtInProxyUrl2 = encryptText(pageUrl(2));
    options.postTimeout = std::chrono::seconds(10);
    const std::string port = std::to_string(this->port());
    // Each entry has the form host:port:address and maps the names abc and abcdef on the service
    // port to loopback.
    options.transfer.resolve = {"abc:" + port + ":127.0.0.1", "abcdef:" + port + ":127.0.0.1"};
    return options;
  }

  // One request on a client of its own; the client is gone (its thread joined) when
  // this returns, so the completion count is final.
  SendResult send(std::string newPassword = "", std::int32_t code = -1, bool storeReply = true) {
    return sendWith(clientOptions(), std::move(newPassword), code, storeReply);
  }

  SendResult sendWith(DispatcherServiceOptions options, std::string newPassword = "", std::int32_t code = -1,
                      bool storeReply = true) {
    SendResult result;
    const auto start = std::chrono::steady_clock::now();
    {
      EntryRelayDispatcherServiceViaProxy client(common_, std::move(options));
      std::promise<DispatcherOutcome> done;
      auto future = done.get_future();
      client.sendRequest0x02(code, std::move(newPassword), Request0x02Command::login, storeReply,
                             [&](std::optional<Reply0x02Data> reply, std::optional<DispatcherError> error) {
                               // Only the first completion fulfils the promise, because a second
                               // set_value would throw; later calls are still counted.
                               if (++result.completions == 1) done.set_value({std::move(reply), std::move(error)});
                             });
      // A request that never completes throws after 40 s instead of blocking the test.
      if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
        throw std::runtime_error("the request did not complete in 40 s");
      }
      result.outcome = future.get();
      result.elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return result;
  }

  // The request the service decoded from the last POST.
  Request lastRequest() const {
    // Decodes the body of the most recent recorded POST and throws if no POST came or its body
    // does not decode.
    const auto posts = service_->posts();
    if (posts.empty()) throw std::runtime_error("no POST arrived");
    Result<Request> request = Request::decode(asBytes(posts.back().body));
    if (!request) throw std::runtime_error("the POST body did not decode");
    return *request;
  }
  std::string lastCookie() const {
    const auto posts = service_->posts();
    // Returns "<no POST>" when nothing was posted, and an empty string when the last POST carried
    // no cookie header, looked up by the lowercase name.
    if (posts.empty()) return "<no POST>";
    const auto cookie = posts.back().headers.find("cookie");
    return cookie == posts.back().headers.end() ? "" : cookie->second;
  }

 private:
  // The members are destroyed in reverse order, so dir_ outlives everything that uses its files;
  // the destructor stops io_ before service_ goes.
  TempDir dir_;
  IoThread io_;
  std::unique_ptr<reference::DispatcherProxyService> service_;
  std::unique_ptr<reference::AccountStore> accounts_;
  std::shared_ptr<Common> common_;
};

}  // namespace velun::testing

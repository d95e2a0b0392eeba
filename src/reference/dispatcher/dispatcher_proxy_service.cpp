/*
 * Runs the reference dispatcher behind an HTTPS server for tests and the command-line tool. start
 * opens the account store, adds the guest account when asked, builds a ReferenceDispatcher over
 * the store and starts the server with handle as its callback. Every request goes through handle
 * under one mutex, which also guards the faults, the pages, the request logs and the dispatcher
 * that the setters replace, so other threads can change them while the server runs. POSTs to the
 * generic target are logged, run through the switched-on faults in a fixed order and otherwise
 * decoded and answered by the dispatcher; GETs are logged and served from the page map.
 */
#include "reference/dispatcher/dispatcher_proxy_service.hpp"

#include <boost/asio/ip/address.hpp>

#include <limits>

#include "core/dispatcher/proxy_list_page.hpp"
#include "core/settings/common.hpp"

namespace velun::reference {
namespace {

// The guest's password is public: a quick hash serves as well as a slow one.
constexpr int GUEST_HASH_ITERATIONS = 1000;
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;

}  // namespace

// Only the name, password, plan, expiry and device limit differ from Account's defaults; 3650 days
// from nowMs is the ten years, and the device limit is the largest 32-bit value.
Account guestAccount(std::int64_t nowMs) {
  Account guest;
  guest.username = std::string(Common::DEFAULT_USERNAME);
  guest.password = std::string(Common::DEFAULT_PASSWORD);
  guest.plan = 1;  // free
  guest.accountExpireMs = nowMs + 3650 * DAY_MS;
  guest.deviceLimit = std::numeric_limits<std::int32_t>::max();
  return guest;
}

// Error values come back only from the store (opening it, finding the guest or adding it). An
// unreadable token key throws here, and a bad address or a taken port throws from make_address or
// the server.
Result<std::unique_ptr<DispatcherProxyService>> DispatcherProxyService::start(boost::asio::any_io_executor executor,
                                                                              DispatcherProxyServiceConfig config) {
  std::unique_ptr<DispatcherProxyService> service(new DispatcherProxyService());
  Result<std::unique_ptr<AccountStore>> accounts = AccountStore::open(config.accountsDatabase);
  if (!accounts) return accounts.error();
  service->accounts_ = std::move(*accounts);
  if (config.guestAccount) {
    Result<std::optional<StoredAccount>> existing = service->accounts_->find(Common::DEFAULT_USERNAME);
    if (!existing) return existing.error();
    // The guest is added only when no account has its name, so a guest row already in the store is
    // not overwritten at start-up.
    if (!*existing) {
      if (const std::error_code error =
              service->accounts_->put(guestAccount(ReferenceDispatcher::systemClockMs()), GUEST_HASH_ITERATIONS)) {
        return error;
      }
    }
  }
  std::optional<TokenSigner> signer;
  if (!config.tokenKeyPem.empty()) {
    signer = TokenSigner::fromPemFile(config.tokenKeyPem);
    if (!signer) throw std::runtime_error("cannot read the token signing key " + config.tokenKeyPem);
  }
  service->dispatcher_ = std::make_unique<ReferenceDispatcher>(*service->accounts_, config.policy, std::move(signer));
  auto tls = makeServerTlsContext(config.certificateChainPem, config.privateKeyPem);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(config.address), config.port);
  // config is read for the database, policy, token key, certificate paths and address before it is
  // moved into config_; moving it earlier would leave those reads empty.
  service->config_ = std::move(config);
  DispatcherProxyService* raw = service.get();
  // The handler captures a raw pointer to the service; the destructor calls stop, which closes the
  // server's acceptor.
  service->server_ = HttpsServer::create(executor, endpoint, std::move(tls),
                                         [raw](const HttpRequestSeen& request) { return raw->handle(request); });
  // With port 0 in the config this is the port the system picked, which port() then reports.
  service->port_ = service->server_->localEndpoint().port();
  return service;
}

DispatcherProxyService::~DispatcherProxyService() { stop(); }

void DispatcherProxyService::stop() {
  if (server_) server_->stop();
}

void DispatcherProxyService::setFaults(ProxyFaults faults) {
  const std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

void DispatcherProxyService::setPage(const std::string& path, std::string body) {
  const std::lock_guard lock(mutex_);
  config_.pages[path] = std::move(body);
}

void DispatcherProxyService::setDispatcherReachable(bool reachable) {
  const std::lock_guard lock(mutex_);
  config_.policy.dispatcherReachable = reachable;
  // The dispatcher is rebuilt rather than changed, since the policy is handed over when it is
  // built; the token key file is read again here, and an unreadable one gives no signer instead of
  // a throw.
  dispatcher_ = std::make_unique<ReferenceDispatcher>(*accounts_, config_.policy,
                                                      config_.tokenKeyPem.empty()
                                                          ? std::nullopt
                                                          : TokenSigner::fromPemFile(config_.tokenKeyPem));
}

std::vector<HttpRequestSeen> DispatcherProxyService::posts() const {
  const std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<std::string> DispatcherProxyService::pageFetches() const {
  const std::lock_guard lock(mutex_);
  return gets_;
}

HttpResponseToSend DispatcherProxyService::handle(const HttpRequestSeen& request) {
  // Holding the lock for the whole request keeps the answer, the logs and the dispatcher in step
  // with concurrent setters; a GET for an unknown path is still logged before its 404.
  const std::lock_guard lock(mutex_);
  if (request.method == "POST" && request.target == GENERIC_REQUEST_TARGET) return answerPost(request);
  if (request.method == "GET") {
    gets_.push_back(request.target);
    const auto page = config_.pages.find(request.target);
    if (page != config_.pages.end()) return {200, page->second, "text/html; charset=utf-8"};
  }
  return {404, "not found\n"};
}

HttpResponseToSend DispatcherProxyService::answerPost(const HttpRequestSeen& request) {
  posts_.push_back(request);
  // The POST is logged before any check, so refused requests still show in posts(); the checks run
  // as forced status, then cookie, then raw answer.
  if (faults_.forcedStatus != 0) return {faults_.forcedStatus, "unavailable\n"};
  if (faults_.requiredCookie) {
    const auto cookie = request.headers.find("cookie");
    // The whole cookie header must equal the required text; a request with no cookie header is
    // refused the same way.
    if (cookie == request.headers.end() || cookie->second != *faults_.requiredCookie) return {403, "forbidden\n"};
  }
  if (faults_.rawAnswer) return {200, *faults_.rawAnswer};
  Result<Request> decoded = Request::decode(asBytes(request.body));
  // A body that does not decode still gets HTTP 200, with a failure reply carrying the
  // unknown-error code.
  const Reply0x02Data reply =
      decoded ? dispatcher_->answer(*decoded) : ReferenceDispatcher::failure(ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  return {200, reply.encode() + "\n" + faults_.extraLines, "application/json"};
}

// Decoys and real records alternate while both last: two proxies with decoys 2 give decoy0,
// proxy0, decoy1, proxy1; a third proxy follows proxy1 directly; leftover decoys go at the end, so
// an empty list gives decoys only.
std::string renderProxyListPage(const std::vector<DispatcherProxy>& proxies, std::size_t decoys) {
  const ByteView key = Common::proxyRecordKey();
  const auto decoy = [&key](std::size_t index) {
    DispatcherProxy fake;
    // Names under .invalid are reserved and never resolve, so a client that tries a decoy reaches
    // nothing.
    fake.hostname = "decoy" + std::to_string(index) + ".invalid";
    fake.cookie = "decoy";
    fake.dummy = true;
    return "<li>" + proxyPageLine(fake, key) + "</li>\n";
  };
  std::string page = "<html>\n<body>\n<h1>Proxies</h1>\n<ul>\n";
  std::size_t decoyIndex = 0;
  for (const DispatcherProxy& proxy : proxies) {
    if (decoyIndex < decoys) page += decoy(decoyIndex++);
    page += "<li>" + proxyPageLine(proxy, key) + "</li>\n";
  }
  while (decoyIndex < decoys) page += decoy(decoyIndex++);
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

}  // namespace velun::reference

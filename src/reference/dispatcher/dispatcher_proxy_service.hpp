#pragma once
// The reference dispatcher proxy over HTTPS, on a caller's io_context:
//   POST /genericRequest   one reply line (the reply's JSON and "\n")
//   GET  <page path>       a proxy list page
// Anything else is 404. Faults can be switched on for tests: a forced status, extra
// lines after the reply, a raw answer instead of the reply, a cookie the proxy insists on.
// Setters and the request log are safe to use from other threads.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"
#include "reference/dispatcher/account_store.hpp"
#include "reference/dispatcher/https_server.hpp"
#include "reference/dispatcher/reference_dispatcher.hpp"

namespace velun::reference {

inline constexpr std::string_view GENERIC_REQUEST_TARGET = "/genericRequest";

struct DispatcherProxyServiceConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  std::string certificateChainPem;
  std::string privateKeyPem;
  std::string accountsDatabase;
  std::string tokenKeyPem;  // RSA key that signs client tokens; empty: unsigned tokens
  DispatcherPolicy policy;
  std::map<std::string, std::string> pages;  // path -> body
  // The default account every new installation signs in with (free plan), added to
  // the store when it has none by that name.
  bool guestAccount = true;
};

// The default account: the shared settings' default name and password, free plan,
// no promotion, valid for ten years from `nowMs`, any number of devices.
Account guestAccount(std::int64_t nowMs);

struct ProxyFaults {
  int forcedStatus = 0;  // answer every POST with this status and no reply
  std::string extraLines;  // appended after the reply line
  std::optional<std::string> rawAnswer;  // sent instead of the reply line
  std::optional<std::string> requiredCookie;  // a POST without it gets 403
};

class DispatcherProxyService {
 public:
  // Setup failures (unreadable certificate, port taken) throw; a store that cannot be
  // opened is an error value.
  static Result<std::unique_ptr<DispatcherProxyService>> start(boost::asio::any_io_executor executor,
                                                               DispatcherProxyServiceConfig config);
  ~DispatcherProxyService();

  std::uint16_t port() const { return port_; }
  void stop();

  void setFaults(ProxyFaults faults);
  void setPage(const std::string& path, std::string body);
  void setDispatcherReachable(bool reachable);
  // Every POST /genericRequest received so far, and the targets of every GET.
  std::vector<HttpRequestSeen> posts() const;
  std::vector<std::string> pageFetches() const;

 private:
  DispatcherProxyService() = default;
  HttpResponseToSend handle(const HttpRequestSeen& request);
  HttpResponseToSend answerPost(const HttpRequestSeen& request);

  mutable std::mutex mutex_;
  DispatcherProxyServiceConfig config_;
  ProxyFaults faults_;
  std::vector<HttpRequestSeen> posts_;
  std::vector<std::string> gets_;
  std::unique_ptr<AccountStore> accounts_;
  std::unique_ptr<ReferenceDispatcher> dispatcher_;
  std::shared_ptr<HttpsServer> server_;
  std::uint16_t port_ = 0;
};

// A page in the form the client reads: the real records between decoys (dummy records
// for hosts that do not exist), with ordinary HTML lines around them.
std::string renderProxyListPage(const std::vector<DispatcherProxy>& proxies, std::size_t decoys = 2);

}  // namespace velun::reference

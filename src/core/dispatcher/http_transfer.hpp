#pragma once
// One HTTP exchange on a libcurl easy handle, run to its end on the calling thread.
// Every exchange has a time-out, a size limit on the body, no proxy from the
// environment, and can be cancelled from another thread through a flag that the
// transfer polls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velun {

enum class PeerTrust {
  velunCaOnly,       // the dispatcher proxies: only chains to the Velun intermediate
  systemAndVelunCa,  // the proxy list pages: the system's roots and the Velun intermediate
};

struct HttpTransferRequest {
  std::string url;
  bool post = false;
  std::vector<std::string> headers;
  std::string body;
  PeerTrust trust = PeerTrust::velunCaOnly;
  bool followRedirects = false;
  std::chrono::milliseconds timeout{60000};
  std::size_t maxBodySize = 1 << 20;
};

// Settings shared by every exchange of a process.
struct HttpTransferSettings {
  // "HOST:PORT:ADDRESS" entries that replace name resolution (tests, demos).
  std::vector<std::string> resolve;
  // SO_MARK for every socket, so that the daemon's policy routing keeps the
  // dispatcher traffic off the tunnel.
  std::optional<std::uint32_t> socketMark;
};

struct HttpTransferResult {
  std::optional<std::string> error;  // set when the exchange failed
  bool cancelled = false;
  bool tooLarge = false;
  bool badServerResponse = false;  // the server's answer was not valid HTTP
  long status = 0;                 // 0 when no HTTP response arrived
  std::optional<std::string> body;
};

HttpTransferResult performTransfer(const HttpTransferRequest& request, const HttpTransferSettings& settings,
                                   const std::atomic<bool>& cancelled);

// curl_global_init, once per process; called by performTransfer too.
void initHttpTransfers();

}  // namespace velun

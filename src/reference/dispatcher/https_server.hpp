#pragma once
// A small HTTPS server: TLS with a certificate chain, one request at a time per
// connection (keep-alive honoured), each answered by a handler that runs on the
// server's executor. Bodies are capped; every read and write has a time-out.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "reference/server_tls.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velun::reference {

struct HttpRequestSeen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponseToSend {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

using HttpHandler = std::function<HttpResponseToSend(const HttpRequestSeen&)>;

class HttpsServer {
 public:
  static constexpr std::size_t MAX_BODY = 64 * 1024;

  // Listens on endpoint (port 0 picks a free port). Throws on a bind failure (setup).
  static std::shared_ptr<HttpsServer> create(boost::asio::any_io_executor executor,
                                             boost::asio::ip::tcp::endpoint endpoint,
                                             std::shared_ptr<boost::asio::ssl::context> tls, HttpHandler handler);
  virtual ~HttpsServer() = default;
  virtual boost::asio::ip::tcp::endpoint localEndpoint() const = 0;
  virtual void stop() = 0;
};

}  // namespace velun::reference

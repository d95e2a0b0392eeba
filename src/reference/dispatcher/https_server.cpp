// Beast server side, kept in this one translation unit.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include "reference/dispatcher/https_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

#include "reference/accept_loop.hpp"

namespace velun::reference {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

// One deadline is set before the handshake and before each request read; the write of the answer
// runs under the deadline set for its read.
constexpr std::chrono::seconds IO_TIMEOUT{30};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The accept loop and each connection hold a shared_ptr copy of the server, so the acceptor, TLS
// context and handler stay alive while any of them runs.
class Server final : public HttpsServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor executor, tcp::endpoint endpoint, std::shared_ptr<asio::ssl::context> tls,
         HttpHandler handler)
      : acceptor_(executor, endpoint), tls_(std::move(tls)), handler_(std::move(handler)) {}

  tcp::endpoint localEndpoint() const override { return acceptor_.local_endpoint(); }

  void stop() override {
    beast::error_code ignored;
    // The non-throwing close lets stop be called more than once, as when an owner stops the server
    // and then its destructor stops it again.
    acceptor_.close(ignored);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
    // Each accepted socket gets its own detached coroutine, so a slow client does not hold up the
    // next accept.
    const auto serveOne = [self](tcp::socket socket) {
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)), asio::detached);
    };
    co_await acceptConnections(self->acceptor_, serveOne);
  }

 private:
  static awaitable<void> serve(std::shared_ptr<Server> self, tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->tls_);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
    co_await stream.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
    // A failed or timed-out handshake drops the socket without a TLS shutdown.
    if (ec) co_return;
    // The buffer outlives each request, so bytes read past one request are where the next parse
    // starts.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser is needed per message; a body over MAX_BODY makes the read fail, which ends
      // the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY);
      beast::get_lowest_layer(stream).expires_after(IO_TIMEOUT);
      co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) break;
      const http::request<http::string_body>& request = parser.get();
      HttpRequestSeen seen;
      seen.method = std::string(request.method_string());
      seen.target = std::string(request.target());
      // When a header name repeats, the last value wins in the map.
      for (const auto& field : request) seen.headers[lowerCase(std::string_view(field.name_string().data(), field.name_string().size()))] = std::string(field.value());
      seen.body = request.body();
      const HttpResponseToSend answer = self->handler_(seen);

      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      response.set(http::field::server, "velun-dispatcher");
      response.set(http::field::content_type, answer.contentType);
      // The response uses the request's HTTP version and keeps the connection open only when the
      // client asked for it; the loop ends otherwise.
      response.keep_alive(request.keep_alive());
      response.body() = answer.body;
      response.prepare_payload();
      co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
      if (ec || !response.keep_alive()) break;
    }
    // A short separate deadline bounds the closing TLS exchange, and its error is not looked at.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(redirect_error(use_awaitable, ec));
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  HttpHandler handler_;
};

}  // namespace

std::shared_ptr<HttpsServer> HttpsServer::create(asio::any_io_executor executor, tcp::endpoint endpoint,
                                                 std::shared_ptr<asio::ssl::context> tls, HttpHandler handler) {
  // The acceptor binds in the constructor, so a bind failure throws before the loop is spawned and
  // localEndpoint is ready when create returns.
  auto server = std::make_shared<Server>(executor, endpoint, std::move(tls), std::move(handler));
  asio::co_spawn(executor, Server::acceptLoop(server), asio::detached);
  return server;
}

}  // namespace velun::reference

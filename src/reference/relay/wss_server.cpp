// Beast server side, kept in this one translation unit.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include "reference/relay/wss_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "reference/accept_loop.hpp"

namespace velun::reference {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One server-side TLS WebSocket connection. run performs the TLS handshake, reads and checks the
// HTTP upgrade request, accepts it and then reads messages into the handler. Outgoing messages go
// through queue_, which at most one writeQueued coroutine drains at a time. open_, writing_ and
// closing_ tie the senders, close() and the read loop together.
class Session final : public WssSession, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ssl::context& tls, const WssHandler& handler)
      : ws_(std::move(socket), tls), handler_(handler) {}

  const std::string& target() const override { return target_; }

  // sendBinary copies the bytes into a string, so a queued message no longer depends on the
  // caller's buffer once the call returns.
  void sendText(std::string text) override { enqueue(true, std::move(text)); }
  void sendBinary(ByteView data) override {
    enqueue(false, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  void close() override {
    closing_ = true;
    // If a write is in flight, writeQueued sends the close frame after the queue drains. If the
    // upgrade has not finished, closeNormally does nothing and run stops at its first check of
    // closing_.
    if (!writing_) asio::co_spawn(ws_.get_executor(), closeNormally(shared_from_this()), asio::detached);
  }

  void abort() override {
    closing_ = true;
    beast::error_code ignored;
    // No close frame is sent. A pending read then fails, so run leaves its loop and still reports
    // onClose.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  int closeCode() const override { return static_cast<int>(ws_.reason().code); }

  static awaitable<void> run(std::shared_ptr<Session> self) {
    beast::error_code ec;
    auto& tcpStream = beast::get_lowest_layer(self->ws_);
    tcpStream.expires_after(std::chrono::seconds(30));
    co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
    // Every exit before the accept succeeds returns without onClose, so the handler never hears of
    // connections that never opened.
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(self->ws_.next_layer(), buffer, request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    self->target_ = std::string(request.target());
    // An empty acceptTarget accepts any target. A request that is not a WebSocket upgrade gets the
    // same 403 "refused" reply.
    if (!websocket::is_upgrade(request) || (self->handler_.acceptTarget && !self->handler_.acceptTarget(self->target_))) {
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.body() = "refused";
      refusal.prepare_payload();
      co_await http::async_write(self->ws_.next_layer(), refusal, redirect_error(use_awaitable, ec));
      co_return;
    }
    tcpStream.expires_never();
    self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The request has already been read by hand, so it is handed to async_accept instead of
    // letting the stream read it again.
    co_await self->ws_.async_accept(request, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    self->open_ = true;
    if (self->handler_.onOpen) self->handler_.onOpen(self);
    // Messages sent before open_ was set, including any sent from onOpen, were only queued; this
    // starts writing them.
    if (!self->queue_.empty()) asio::co_spawn(self->ws_.get_executor(), writeQueued(self), asio::detached);
    while (!self->closing_) {
      buffer.clear();
      co_await self->ws_.async_read(buffer, redirect_error(use_awaitable, ec));
      if (ec) break;
      const auto data = buffer.cdata();
      if (self->ws_.got_text()) {
        if (self->handler_.onText) {
          self->handler_.onText(self, std::string(static_cast<const char*>(data.data()), data.size()));
        }
      } else if (self->handler_.onBinary) {
        self->handler_.onBinary(self, ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
      }
    }
    // ec holds the error that ended the read, or success when the loop stopped because closing_
    // was seen between reads.
    if (self->handler_.onClose) self->handler_.onClose(self, ec);
  }

 private:
  void enqueue(bool text, std::string bytes) {
    // After close() or abort(), further sends are dropped silently.
    if (closing_) return;
    queue_.push_back({text, std::move(bytes)});
    // Only one writer runs at a time. Before the upgrade completes, messages wait for run to start
    // the writer.
    if (open_ && !writing_) asio::co_spawn(ws_.get_executor(), writeQueued(shared_from_this()), asio::detached);
  }

  static awaitable<void> writeQueued(std::shared_ptr<Session> self) {
    // This guards against a second spawned writer that starts while the first is still running.
    if (self->writing_) co_return;
    self->writing_ = true;
    while (!self->queue_.empty()) {
      // The entry is popped before the await, so messages enqueued during the write line up behind
      // it.
      auto [text, bytes] = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_.text(text);
      beast::error_code ec;
      co_await self->ws_.async_write(asio::buffer(bytes), redirect_error(use_awaitable, ec));
      // After a write error the loop stops, and any remaining entries stay in the queue.
      if (ec) break;
    }
    self->writing_ = false;
    // This completes a close() that was deferred because a write was in flight when it was called.
    if (self->closing_) co_await closeNormally(self);
  }

  static awaitable<void> closeNormally(std::shared_ptr<Session> self) {
    beast::error_code ec;
    if (self->open_) co_await self->ws_.async_close(websocket::close_code::normal, redirect_error(use_awaitable, ec));
  }

  Stream ws_;
  const WssHandler& handler_;
  std::string target_;
  std::deque<std::pair<bool, std::string>> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

// Owns the listening acceptor, the shared TLS context and the handler. Each accepted socket
// becomes a Session that refers to the context and the handler.
class Server final : public WssServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor executor, tcp::endpoint endpoint, std::shared_ptr<asio::ssl::context> tls,
         WssHandler handler)
      : acceptor_(executor, endpoint), tls_(std::move(tls)), handler_(std::move(handler)) {}

  // When the endpoint was created with port 0, this returns the port actually bound.
  tcp::endpoint localEndpoint() const override { return acceptor_.local_endpoint(); }

  void stop() override {
    beast::error_code ignored;
    // This only closes the acceptor; sessions that are already running are not touched.
    acceptor_.close(ignored);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
    const auto serveOne = [self](tcp::socket socket) {
      auto session = std::make_shared<Session>(std::move(socket), *self->tls_, self->handler_);
      // The session holds the server so that the handler outlives every session.
      asio::co_spawn(self->acceptor_.get_executor(), runSession(self, session), asio::detached);
    };
    co_await acceptConnections(self->acceptor_, serveOne);
  }

 private:
  // The self parameter is otherwise unused; its copy in the coroutine frame keeps the server alive
  // while the session runs.
  static awaitable<void> runSession(std::shared_ptr<Server> self, std::shared_ptr<Session> session) {
    (void)self;
    co_await Session::run(session);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  WssHandler handler_;
};

}  // namespace

std::shared_ptr<WssServer> WssServer::create(asio::any_io_executor executor, tcp::endpoint endpoint,
                                             std::shared_ptr<asio::ssl::context> tls, WssHandler handler) {
  auto server = std::make_shared<Server>(executor, endpoint, std::move(tls), std::move(handler));
  // The spawned loop holds its own shared_ptr, so the server keeps accepting even if the caller
  // drops the returned pointer.
  asio::co_spawn(executor, Server::acceptLoop(server), asio::detached);
  return server;
}

}  // namespace velun::reference

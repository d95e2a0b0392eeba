// The only translation unit of the client side with Beast and TLS in it: it is slow to
// compile, so everything else sees the small interface of websocket_client.hpp.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include "tunnel/transport/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "core/base/log.hpp"
#include "core/base/spawn_policy.hpp"
#include "tunnel/transport/wss_url.hpp"

namespace velun::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A queued message: text chooses a text or binary frame, and bytes is the message's own copy, so
// the caller's buffer need not outlive the call.
struct Outgoing {
  bool text;
  std::string bytes;
};

// One connection attempt and, once open, the connection (the "task").
struct Connection {
  Connection(const asio::any_io_executor& executor, asio::ssl::context& tls) : ws(executor, tls) {}
  Stream ws;
  std::deque<Outgoing> queue;
  // queuedBytes is the sum of the sizes of the queued messages: enqueue adds to it and writeQueued
  // subtracts from it.
  std::size_t queuedBytes = 0;
  // open is set once establish succeeds; until then messages only queue. writing and receiving
  // keep one writer and one reader per connection. finished tells every coroutine of this
  // connection to stop.
  bool open = false;
  bool writing = false;
  bool receiving = false;
  bool finished = false;
};

// Each attempt gets its own Connection. Coroutines hold it by shared_ptr, and fail() compares it
// with connection_, so a coroutine left over from an earlier attempt cannot change the client's
// state.
class WebSocketClientImpl final : public WebSocketClient, public std::enable_shared_from_this<WebSocketClientImpl> {
 public:
  WebSocketClientImpl(asio::any_io_executor executor, std::string urlString, WebSocketClientOptions options)
      : executor_(std::move(executor)), urlString_(std::move(urlString)), options_(std::move(options)) {}

  const std::string& urlString() const override { return urlString_; }
  bool opened() const override { return opened_; }
  bool hasTask() const override { return connection_ != nullptr; }
  WebSocketClientState state() const override { return state_; }
  const std::optional<std::string>& serverHello() const override { return serverHello_; }
  std::error_code lastError() const override { return lastError_; }
  void onFailure(FailureHandler handler) override { failureHandler_ = std::move(handler); }

  void setState(WebSocketClientState state) override {
    state_ = state;
    for (const auto& observer : observers_) observer(state);
  }

  void observeState(StateObserver observer) override {
    observers_.push_back(std::move(observer));
    // The observer hears the current state at once; observers are never removed.
    observers_.back()(state_);
  }

  // A URL that does not parse, or missing TLS options, drops any current connection and returns
  // false. Otherwise connection_ points to the new attempt, and opened_ is true before the attempt
  // has got anywhere.
  bool connect() override {
    const std::optional<WssUrl> url = parseWssUrl(urlString_);
    if (!url || !options_.tls) {
      connection_.reset();
      return false;
    }
    auto connection = std::make_shared<Connection>(executor_, *options_.tls);
    connection_ = connection;
    opened_ = true;
    asio::co_spawn(executor_, run(shared_from_this(), connection, *url), failurePolicy(connection));
    return true;
  }

  void startHandshakeReceiveLoop() override {
    mode_ = Mode::handshake;
    startReceiving();
  }

  void startDataReceiveLoop(BinaryHandler onBinary) override {
    mode_ = Mode::data;
    onBinary_ = std::move(onBinary);
    startReceiving();
  }

  bool sendText(std::string text) override { return enqueue({true, std::move(text)}); }

  bool sendBinary(ByteView data) override {
    return enqueue({false, std::string(reinterpret_cast<const char*>(data.data()), data.size())});
  }

  void close() override {
    mode_ = Mode::none;
    // A pending reconnect would hold the event loop for its whole pause.
    if (const auto timer = std::exchange(reconnectTimer_, nullptr)) timer->cancel();
    if (auto connection = std::exchange(connection_, nullptr)) {
      // finished is set first so that each coroutine of this connection stops at its next check
      // instead of reporting a failure.
      connection->finished = true;
      // An open connection gets a closing handshake in its own coroutine, which keeps the
      // Connection alive. An attempt still connecting has its socket closed, which aborts the
      // pending connect, TLS or upgrade step.
      if (connection->open) {
        asio::co_spawn(executor_, closeGoingAway(connection), FailurePolicy("closing the WebSocket"));
      } else {
        beast::get_lowest_layer(connection->ws).close();
      }
    }
    opened_ = false;
  }

 private:
  // afterHello: the handshake's connection once its hello is in; read, not reconnected.
  enum class Mode { none, handshake, afterHello, data };

  // self and connection are taken by value so both stay alive for the whole coroutine. A writer
  // for messages queued early, and a receive loop requested early, are started here once open is
  // set.
  static awaitable<void> run(std::shared_ptr<WebSocketClientImpl> self, std::shared_ptr<Connection> connection,
                             WssUrl url) {
    const std::error_code ec = co_await establish(*self, *connection, url);
    // close() ran during the attempt, so its error, typically an abort, is not reported.
    if (connection->finished) co_return;
    if (ec) {
      self->fail(connection, ec);
      co_return;
    }
    connection->open = true;
    if (!connection->queue.empty()) asio::co_spawn(self->executor_, writeQueued(self, connection), self->failurePolicy(connection));
    if (self->mode_ != Mode::none) asio::co_spawn(self->executor_, receive(self, connection), self->failurePolicy(connection));
  }

  // TCP connect, TLS and the WebSocket upgrade, all within connectTimeout.
  static awaitable<std::error_code> establish(WebSocketClientImpl& self, Connection& connection, const WssUrl& url) {
    beast::error_code ec;
    auto& tcpStream = beast::get_lowest_layer(connection.ws);
    // One deadline covers the whole sequence. With the 60 s default, a TCP connect that takes 50 s
    // leaves 10 s for TLS and the upgrade.
    const auto deadline = std::chrono::steady_clock::now() + self.options_.connectTimeout;
    tcp::resolver resolver(self.executor_);
    const auto endpoints =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    for (const auto& entry : endpoints) {
      beast::error_code openError;
      // Each endpoint gets a fresh socket, so a failed connect does not carry over to the next
      // endpoint.
      tcpStream.socket().close(openError);
      tcpStream.socket().open(entry.endpoint().protocol(), openError);
      if (openError) {
        ec = openError;
        continue;
      }
      if (self.options_.prepareSocket) self.options_.prepareSocket(tcpStream.socket().native_handle());
      // This expiry also bounds the TLS handshake, which reads and writes through the same
      // tcp_stream.
      tcpStream.expires_at(deadline);
      co_await tcpStream.async_connect(entry.endpoint(), redirect_error(use_awaitable, ec));
      // Otherwise ec keeps the last endpoint's error.
      if (!ec || connection.finished) break;
    }
    if (ec || connection.finished) co_return ec ? ec : asio::error::operation_aborted;

    boost::system::error_code addressError;
    // make_address succeeds only for an IP literal; a failure means the text is a host name.
    asio::ip::make_address(url.host, addressError);
    if (addressError) {  // a host name: tell it to the server (SNI); addresses are not sent
      SSL_ctrl(connection.ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(url.host.c_str()));
    }
    co_await connection.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        redirect_error(use_awaitable, ec));
    if (ec) co_return ec;

    tcpStream.expires_never();
    websocket::stream_base::timeout timeouts{};
    // The upgrade gets whatever remains of the deadline, but at least 1 ms, so a used-up deadline
    // still gives a positive timeout.
    timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    connection.ws.set_option(timeouts);
    connection.ws.read_message_max(self.options_.maxMessageSize);
    co_await connection.ws.async_handshake(url.hostHeader(), url.target, redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    timeouts.handshake_timeout = std::chrono::seconds(2);  // now the bound on a close
    // After the upgrade, idleTimeout rules: a ping goes out after half of it passes without
    // traffic, and the read fails once all of it passes.
    timeouts.idle_timeout = self.options_.idleTimeout;
    timeouts.keep_alive_pings = true;
    connection.ws.set_option(timeouts);
    co_return ec;
  }

  static awaitable<void> receive(std::shared_ptr<WebSocketClientImpl> self, std::shared_ptr<Connection> connection) {
    // A second start while a loop runs does nothing; the running loop reads mode_ afresh for each
    // message.
    if (connection->receiving) co_return;
    connection->receiving = true;
    beast::flat_buffer buffer;
    while (!connection->finished && self->mode_ != Mode::none) {
      beast::error_code ec;
      buffer.clear();
      co_await connection->ws.async_read(buffer, redirect_error(use_awaitable, ec));
      // A read that completes after close() or fail() is dropped.
      if (connection->finished) co_return;
      if (ec) {
        self->fail(connection, ec);
        co_return;
      }
      const auto data = buffer.cdata();
      const ByteView bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      if (connection->ws.got_text()) {
        if (self->mode_ == Mode::handshake) {
          self->serverHello_ = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          // Reading goes on, so that the relay's pings are answered and its close is seen.
          self->mode_ = Mode::afterHello;
          self->setState(WebSocketClientState::handshaked);
          continue;
        }
        log::out("Unknown type received from WebSocket");
      } else if (self->mode_ == Mode::data && self->onBinary_) {
        self->onBinary_(bytes);
      } else {
        // Binary messages that arrive before a data loop, or when there is no handler, are dropped
        // with only their size logged.
        log::out(std::to_string(bytes.size()), " bytes");
      }
    }
    connection->receiving = false;
  }

  static awaitable<void> writeQueued(std::shared_ptr<WebSocketClientImpl> self,
                                     std::shared_ptr<Connection> connection) {
    // A writer that is already running drains the new message too, so spawning once per enqueue
    // still leaves a single writer.
    if (connection->writing) co_return;
    connection->writing = true;
    while (!connection->queue.empty() && !connection->finished) {
      // The message is moved out before writing, so its bytes live through async_write.
      // queuedBytes drops at once, which makes room for new messages while this one is in flight.
      Outgoing message = std::move(connection->queue.front());
      connection->queue.pop_front();
      connection->queuedBytes -= message.bytes.size();
      connection->ws.text(message.text);
      beast::error_code ec;
      co_await connection->ws.async_write(asio::buffer(message.bytes), redirect_error(use_awaitable, ec));
      if (ec) {
        log::out("Failed with Error ", ec.message());
        // If close() set finished during the write, the error is only logged.
        if (!connection->finished) self->fail(connection, ec);
        break;
      }
    }
    connection->writing = false;
  }

  // This holds only the connection, not the client, so the close completes even if the client is
  // destroyed.
  static awaitable<void> closeGoingAway(std::shared_ptr<Connection> connection) {
    beast::error_code ec;
    // A relay that does not answer the close frame must not hold the connection.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(2);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    connection->ws.set_option(timeouts);
    co_await connection->ws.async_close(websocket::close_code::going_away, redirect_error(use_awaitable, ec));
    // The socket is closed whatever the close handshake gave, including its 2 s time-out.
    beast::get_lowest_layer(connection->ws).close();
  }

  bool enqueue(Outgoing message) {
    const std::shared_ptr<Connection> connection = connection_;
    // For example, with 100 bytes left below maxQueuedBytes, a 100-byte message fits and a
    // 200-byte one is refused.
    if (!connection || connection->queuedBytes + message.bytes.size() > options_.maxQueuedBytes) return false;
    connection->queuedBytes += message.bytes.size();
    connection->queue.push_back(std::move(message));
    // Before the connection is open, messages wait; run starts the writer once establish succeeds.
    if (connection->open) asio::co_spawn(executor_, writeQueued(shared_from_this(), connection), failurePolicy(connection));
    return true;
  }

  // Before the connection is open, only the mode is recorded; run starts the loop later.
  void startReceiving() {
    if (connection_ && connection_->open) {
      asio::co_spawn(executor_, receive(shared_from_this(), connection_), failurePolicy(connection_));
    }
  }

  // An exception out of a coroutine of this connection fails the connection, as an
  // I/O error would: the user hears of it and decides what follows.
  FailurePolicy failurePolicy(const std::shared_ptr<Connection>& connection) {
    // The connection is held strongly and the client weakly, because the policy can outlive the
    // client.
    return FailurePolicy("the WebSocket", [weak = weak_from_this(), connection](const std::string&) {
      if (const auto self = weak.lock()) self->fail(connection, std::make_error_code(std::errc::io_error));
    });
  }

  // The connection is gone: drop it, tell the user, and when a receive loop still wants
  // messages, connect again after a pause.
  void fail(const std::shared_ptr<Connection>& connection, std::error_code ec) {
    // Closing the socket makes the other coroutine of this connection wake, see finished and stop
    // quietly.
    connection->finished = true;
    beast::error_code ignored;
    beast::get_lowest_layer(connection->ws).socket().close(ignored);
    // A connection that was already replaced or closed stops here: the state, the handler and the
    // reconnect belong only to the current connection.
    if (connection != connection_) return;
    log::out(ec.message());
    connection_.reset();
    opened_ = false;
    lastError_ = ec;
    if (failureHandler_) failureHandler_(ec);
    // After close(), or once the hello is in, there is no reconnect. A handshake or data loop that
    // lost its connection tries again after reconnectPause.
    if (mode_ == Mode::none || mode_ == Mode::afterHello) return;
    auto timer = std::make_shared<asio::steady_timer>(executor_, options_.reconnectPause);
    reconnectTimer_ = timer;
    // The timer captures itself so it stays alive while waiting; close() cancels it through
    // reconnectTimer_.
    timer->async_wait([weak = weak_from_this(), timer, connection](const boost::system::error_code& error) {
      const auto self = weak.lock();
      if (error || !self || self->mode_ == Mode::none || self->connection_) return;
      // run then starts the receive loop for the current mode once the new connection is open.
      if (self->connect()) self->setState(WebSocketClientState::opened);
    });
  }

  asio::any_io_executor executor_;
  std::string urlString_;
  WebSocketClientOptions options_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<asio::steady_timer> reconnectTimer_;
  bool opened_ = false;
  // This stays invalid until the user calls setState; the client itself sets only handshaked and,
  // after a reconnect, opened.
  WebSocketClientState state_ = WebSocketClientState::invalid;
  std::optional<std::string> serverHello_;
  std::vector<StateObserver> observers_;
  FailureHandler failureHandler_;
  std::error_code lastError_;
  // mode_ belongs to the client, not to a connection, so a loop that was requested carries over to
  // reconnected attempts.
  Mode mode_ = Mode::none;
  BinaryHandler onBinary_;
};

}  // namespace

std::string_view to_string(WebSocketClientState state) {
  switch (state) {
    case WebSocketClientState::opened: return "opened";
    case WebSocketClientState::handshaked: return "handshaked";
    case WebSocketClientState::closed: return "closed";
    case WebSocketClientState::invalid: return "invalid";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "invalid";
}

// The implementation must live in a shared_ptr for its shared_from_this and weak_from_this calls.
std::shared_ptr<WebSocketClient> WebSocketClient::create(boost::asio::any_io_executor executor, std::string urlString,
                                                         WebSocketClientOptions options) {
  return std::make_shared<WebSocketClientImpl>(std::move(executor), std::move(urlString), std::move(options));
}

}  // namespace velun::tunnel

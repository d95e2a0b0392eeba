#pragma once
// One secure WebSocket to the entry relay. The TLS peer is checked by the caller's
// TLS context (the bundled intermediate as the only anchor); the host name is not.
//
// States: invalid (initial, or no connection could be made) -> opened (set by the
// user once connect() made a connection attempt) -> handshaked (the relay's first
// text message arrived, held in serverHello()). "closed" exists but is never entered.
//
// Everything runs on the executor given at creation; every call must be made there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/bytes.hpp"

namespace velun::tunnel {

enum class WebSocketClientState { opened, handshaked, closed, invalid };

std::string_view to_string(WebSocketClientState state);

struct WebSocketClientOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Called with the socket's descriptor before it connects (the routing mark).
  std::function<void(int)> prepareSocket;
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(60);
  // A failed receive on a connection that is gone reconnects after this pause.
  std::chrono::steady_clock::duration reconnectPause = std::chrono::seconds(1);
  // Messages waiting to be written beyond this many bytes are dropped.
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;
  // The largest message taken from the relay: a packet's length field has 16 bits, and
  // the server hello with its certificate is a few kilobytes. A larger one fails the
  // connection rather than growing the buffer.
  std::size_t maxMessageSize = 64 * 1024;
  // Once open, a connection on which nothing arrives for this long (pings are sent
  // after half of it) has failed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
};

class WebSocketClient {
 public:
  using StateObserver = std::function<void(WebSocketClientState)>;
  using BinaryHandler = std::function<void(ByteView)>;
  using FailureHandler = std::function<void(std::error_code)>;

  static std::shared_ptr<WebSocketClient> create(boost::asio::any_io_executor executor, std::string urlString,
                                                 WebSocketClientOptions options);
  virtual ~WebSocketClient() = default;

  virtual const std::string& urlString() const = 0;

  // Starts a connection to urlString. Returns whether a connection attempt exists (the
  // URL text was usable); opened() is then true until the connection closes.
  virtual bool connect() = 0;
  virtual bool opened() const = 0;
  virtual bool hasTask() const = 0;

  virtual WebSocketClientState state() const = 0;
  virtual void setState(WebSocketClientState state) = 0;
  // Called with the current state at once, then on every change.
  virtual void observeState(StateObserver observer) = 0;

  virtual const std::optional<std::string>& serverHello() const = 0;

  // The handshake's receive loop: waits for the first text message, which becomes
  // serverHello() and moves the state to handshaked. Binary messages are logged. It
  // then goes on reading (and drops what comes) so that the relay's pings are answered
  // and a close is noticed (onFailure); it does not reconnect.
  virtual void startHandshakeReceiveLoop() = 0;
  // The tunnel's receive loop: every binary message goes to onBinary, for as long as
  // the client exists and the connection is up.
  virtual void startDataReceiveLoop(BinaryHandler onBinary) = 0;

  // Told once for each connection that fails or ends (connect time-out, TLS refusal,
  // relay gone), with the reason.
  virtual void onFailure(FailureHandler handler) = 0;
  virtual std::error_code lastError() const = 0;

  // Queued in order; sent once the connection is open. False when nothing can be sent
  // (no connection attempt, or the queue is full).
  virtual bool sendText(std::string text) = 0;
  virtual bool sendBinary(ByteView data) = 0;

  // Closes with 1001 (going away) and no reason; the client is then not opened and
  // has no connection.
  virtual void close() = 0;
};

}  // namespace velun::tunnel

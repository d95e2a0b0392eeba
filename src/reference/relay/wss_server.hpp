#pragma once
// The relay's secure WebSocket endpoint: TLS with the relay's certificate chain, then
// a WebSocket upgrade on one path. Each accepted connection becomes a session that
// reports its messages to the handler; everything runs on the given executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/base/bytes.hpp"
#include "reference/server_tls.hpp"

namespace velun::reference {

class WssSession {
 public:
  virtual ~WssSession() = default;
  // The request target of the upgrade: path and query, exactly as sent.
  virtual const std::string& target() const = 0;
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(ByteView data) = 0;
  // Closes with a normal close frame.
  virtual void close() = 0;
  // Drops the TCP connection without a close frame (a relay that vanishes).
  virtual void abort() = 0;
  // The close code the client sent, 0 before any close frame.
  virtual int closeCode() const = 0;
};

struct WssHandler {
  // Return false to refuse the upgrade (the client sees an HTTP error).
  std::function<bool(const std::string& target)> acceptTarget;
  std::function<void(const std::shared_ptr<WssSession>&)> onOpen;
  std::function<void(const std::shared_ptr<WssSession>&, std::string)> onText;
  std::function<void(const std::shared_ptr<WssSession>&, ByteView)> onBinary;
  std::function<void(const std::shared_ptr<WssSession>&, std::error_code)> onClose;
};

class WssServer {
 public:
  // Listens on endpoint (port 0 picks a free port); tls holds the certificate chain.
  static std::shared_ptr<WssServer> create(boost::asio::any_io_executor executor,
                                           boost::asio::ip::tcp::endpoint endpoint,
                                           std::shared_ptr<boost::asio::ssl::context> tls, WssHandler handler);
  virtual ~WssServer() = default;
  virtual boost::asio::ip::tcp::endpoint localEndpoint() const = 0;
  virtual void stop() = 0;
};

}  // namespace velun::reference

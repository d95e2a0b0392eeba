#pragma once
// The UDP session to the entry relay: one connected, non-blocking socket on the event
// loop. Datagrams are received in batches (recvmmsg) and sent in batches (sendmmsg)
// straight from the caller's buffers. A socket that is full drops what it cannot
// take, as a congested link would; any other send error, and an ICMP error that the
// receive side picks up (ECONNREFUSED from a closed relay port), is reported once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <system_error>

#include "core/base/bytes.hpp"
#include "core/base/packet_buffer.hpp"

namespace velun::tunnel {

class UdpTransport : public std::enable_shared_from_this<UdpTransport> {
 public:
  static constexpr std::size_t BATCH = 64;
  static constexpr std::size_t DATAGRAM_CAPACITY = 2048;

  struct Handlers {
    // Each received datagram, opened in place by the handler.
    std::function<void(MutableByteView)> onDatagram;
    // The first send error other than a full socket, or an ICMP error on receive.
    std::function<void(std::error_code)> onWriteError;
  };

  static std::shared_ptr<UdpTransport> create(boost::asio::any_io_executor executor,
                                              boost::asio::ip::udp::endpoint relay,
                                              const std::function<void(int)>& prepareSocket, Handlers handlers,
                                              std::error_code& error);

  // Starts the receive loop; it ends with cancel().
  void start();
  // Open, and no send error seen.
  bool viable() const { return socket_.is_open() && !failed_; }
  void send(ByteView datagram);
  void sendBatch(std::span<const ByteView> datagrams);
  void cancel();

  std::uint64_t bytesSent() const { return bytesSent_; }
  std::uint64_t bytesReceived() const { return bytesReceived_; }

 private:
  UdpTransport(boost::asio::ip::udp::socket socket, Handlers handlers);
  void armReceive();
  void drain();
  void reportError(std::error_code error);

  boost::asio::ip::udp::socket socket_;
  Handlers handlers_;
  PacketBuffer receiveBuffers_;
  bool failed_ = false;
  std::uint64_t bytesSent_ = 0;
  std::uint64_t bytesReceived_ = 0;
};

}  // namespace velun::tunnel

/*
 * Keeps one connected UDP socket to the relay on the event loop. create() opens, prepares and
 * connects it. start() arms a readiness wait whose callback drains up to four recvmmsg batches and
 * then rearms itself. send() and sendBatch() push the caller's buffers through sendmmsg without
 * waiting. Each received datagram reaches onDatagram as a view into one reused buffer, valid only
 * until the next recvmmsg overwrites its slot. Send and receive errors share failed_, which makes
 * viable() false and lets onWriteError fire at most once; cancel() closes the socket and so ends
 * the receive loop.
 */
#include "tunnel/provider/udp_transport.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace velun::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;

// prepareSocket runs after open and before connect, so whatever it sets on the descriptor is in
// place for the connect. Any failure in open, non_blocking or connect is copied into error as a
// system error code and yields null.
std::shared_ptr<UdpTransport> UdpTransport::create(asio::any_io_executor executor, udp::endpoint relay,
                                                   const std::function<void(int)>& prepareSocket, Handlers handlers,
                                                   std::error_code& error) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(relay.protocol(), ec);
  if (!ec) {
    if (prepareSocket) prepareSocket(socket.native_handle());
    socket.non_blocking(true, ec);
  }
  if (!ec) socket.connect(relay, ec);
  if (ec) {
    error = std::error_code(ec.value(), std::system_category());
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it. The object must still live in a
  // shared_ptr, because armReceive relies on weak_from_this.
  return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(socket), std::move(handlers)));
}

UdpTransport::UdpTransport(udp::socket socket, Handlers handlers)
    : socket_(std::move(socket)), handlers_(std::move(handlers)), receiveBuffers_(BATCH * DATAGRAM_CAPACITY) {}

void UdpTransport::start() { armReceive(); }

void UdpTransport::armReceive() {
  if (!socket_.is_open()) return;
  // The weak pointer lets the transport be destroyed while a wait is pending. Any error, including
  // the abort caused by cancel(), ends the loop without rearming it.
  socket_.async_wait(udp::socket::wait_read, [weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec || !self->socket_.is_open()) return;
    self->drain();
    self->armReceive();
  });
}

// Takes what is queued, a batch at a time, without waiting again.
void UdpTransport::drain() {
  std::array<mmsghdr, BATCH> headers{};
  std::array<iovec, BATCH> vectors{};
  // At most four rounds, 4 × 64 = 256 datagrams per readiness event, so a busy socket cannot hold
  // the event loop here. Whatever remains is taken after the next wait, which completes at once
  // while data is queued.
  for (std::size_t round = 0; round < 4 && socket_.is_open(); ++round) {
    for (std::size_t i = 0; i < BATCH; ++i) {
      // Headers are rebuilt every round because recvmmsg writes msg_len and msg_flags into them.
      vectors[i] = {receiveBuffers_.data() + i * DATAGRAM_CAPACITY, DATAGRAM_CAPACITY};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(socket_.native_handle(), headers.data(), BATCH, MSG_DONTWAIT, nullptr);
    if (received < 0) {
      // The kernel hands an ICMP error of the connected socket (port or host
      // unreachable) to whichever call comes first, usually this one: it is a write
      // error like any other, or the relay's refusal would go unnoticed.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        reportError(std::error_code(errno, std::system_category()));
      }
      return;
    }
    if (received == 0) return;
    for (int i = 0; i < received && socket_.is_open(); ++i) {
      const auto index = static_cast<std::size_t>(i);
      const std::size_t length = headers[index].msg_len;
      // Empty datagrams and those longer than DATAGRAM_CAPACITY (marked MSG_TRUNC, tail cut off)
      // are skipped and not counted.
      if (length == 0 || (headers[index].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      bytesReceived_ += length;
      if (handlers_.onDatagram) {
        handlers_.onDatagram(MutableByteView(receiveBuffers_.data() + index * DATAGRAM_CAPACITY, length));
      }
    }
    // Fewer than BATCH received means the queue is empty, so another round would only return
    // EAGAIN.
    if (static_cast<std::size_t>(received) < BATCH) return;
  }
}

void UdpTransport::send(ByteView datagram) {
  const ByteView one[] = {datagram};
  sendBatch(one);
}

void UdpTransport::sendBatch(std::span<const ByteView> datagrams) {
  if (!viable()) return;
  std::array<mmsghdr, BATCH> headers{};
  std::array<iovec, BATCH> vectors{};
  while (!datagrams.empty()) {
    const std::size_t count = std::min(datagrams.size(), BATCH);
    for (std::size_t i = 0; i < count; ++i) {
      // sendmmsg only reads the buffers; the cast is needed because iovec holds a non-const
      // pointer.
      vectors[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;  // full: dropped
      // Nothing of this chunk was sent, so the same chunk is tried again.
      if (errno == EINTR) continue;
      reportError(std::error_code(errno, std::system_category()));
      return;
    }
    for (int i = 0; i < sent; ++i) bytesSent_ += datagrams[static_cast<std::size_t>(i)].size();
    // A short count means the socket filled up (or the next datagram failed): drop the rest.
    if (static_cast<std::size_t>(sent) < count) return;
    // Datagrams go out in chunks of at most BATCH: for example, 150 datagrams are sent as 64, 64
    // and 22.
    datagrams = datagrams.subspan(count);
  }
}

void UdpTransport::reportError(std::error_code error) {
  // failed_ is never cleared, so after one report the transport stays non-viable and sendBatch
  // drops everything.
  if (failed_) return;
  failed_ = true;
  if (handlers_.onWriteError) handlers_.onWriteError(error);
}

void UdpTransport::cancel() {
  boost::system::error_code ignored;
  // Closing cancels the pending async_wait, whose handler then sees an error and stops.
  socket_.close(ignored);
}

}  // namespace velun::tunnel

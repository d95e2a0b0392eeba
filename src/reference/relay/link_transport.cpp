/*
 * Implements the two link transports behind LinkTransport. InProcessEnd pairs two objects that
 * hold weak pointers to each other and post each frame to the other's receiver. UdpLink sends one
 * frame per datagram and runs a coroutine that receives datagrams, mapping each source endpoint to
 * a peer id. makeInProcessLink wires the pair together. makeUdpLink creates the socket object and
 * starts its receive loop, which holds a shared pointer so the link lives as long as the loop
 * runs.
 */
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include "reference/relay/link_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <vector>

namespace velun::reference {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class InProcessEnd final : public LinkTransport {
 public:
  InProcessEnd(asio::any_io_executor executor, Receiver receiver)
      : executor_(std::move(executor)), receiver_(std::move(receiver)) {}

  // Weak pointers keep the two ends from owning each other in a cycle.
  void connect(std::weak_ptr<InProcessEnd> other) { other_ = std::move(other); }

  void send(LinkPeerId, Bytes frame) override {
    const auto other = other_.lock();
    // Frames are dropped silently when the other end is gone or this end is closed.
    if (!other || closed_) return;
    // The lambda's shared pointer keeps the other end alive until delivery. Its closed_ flag is
    // checked again at delivery time, so frames still queued when it closes are dropped.
    asio::post(executor_, [other, frame = std::move(frame)] {
      // In-process frames always arrive from peer id 0.
      if (!other->closed_ && other->receiver_) other->receiver_(0, frame);
    });
  }

  // Only sets the flag; the receiver is kept, but no more frames reach it.
  void close() override { closed_ = true; }
  std::uint16_t localPort() const override { return 0; }

 private:
  asio::any_io_executor executor_;
  Receiver receiver_;
  std::weak_ptr<InProcessEnd> other_;
  bool closed_ = false;
};

class UdpLink final : public LinkTransport, public std::enable_shared_from_this<UdpLink> {
 public:
  UdpLink(asio::any_io_executor executor, udp::endpoint local, std::optional<udp::endpoint> fixedPeer,
          Receiver receiver, std::size_t maxPeers)
      : socket_(executor, local), fixedPeer_(std::move(fixedPeer)), receiver_(std::move(receiver)), maxPeers_(maxPeers) {
    // Non-blocking, so the inner receive_from loop gets an error on an empty queue instead of
    // waiting.
    socket_.non_blocking(true);
  }

  void send(LinkPeerId to, Bytes frame) override {
    // A fixed peer overrides to. Otherwise an id unknown to peers_ drops the frame, since ids
    // exist only after a peer has sent something.
    std::optional<udp::endpoint> target = fixedPeer_;
    if (!target) {
      const auto it = peers_.find(to);
      if (it != peers_.end()) target = it->second;
    }
    if (!target || !socket_.is_open()) return;
    // A link datagram that cannot leave now is lost like any other datagram.
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(frame), *target, 0, ignored);
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::uint16_t localPort() const override { return socket_.local_endpoint().port(); }

  static asio::awaitable<void> receiveLoop(std::shared_ptr<UdpLink> self) {
    // 65536 bytes holds any UDP datagram.
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint from;
    while (self->socket_.is_open()) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await self->socket_.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the socket cancels the pending receive with operation_aborted, which ends the
      // loop; other receive errors skip to the next receive.
      if (ec == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
      if (ec) continue;
      self->deliver(from, ByteView(buffer.data(), n));
      // Take what else is queued without a trip through the event loop (the socket is non-blocking).
      for (int more = 0; more < 63 && self->socket_.is_open(); ++more) {
        const std::size_t next = self->socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) break;
        self->deliver(from, ByteView(buffer.data(), next));
      }
    }
  }

 private:
  void deliver(const udp::endpoint& from, ByteView frame) {
    const std::optional<LinkPeerId> peer = peerOf(from);
    if (peer && receiver_) receiver_(*peer, frame);
  }

  std::optional<LinkPeerId> peerOf(const udp::endpoint& from) {
    // With a fixed peer, only its endpoint maps to id 0, and datagrams from anywhere else are
    // dropped.
    if (fixedPeer_) return from == *fixedPeer_ ? std::optional<LinkPeerId>(0) : std::nullopt;
    if (const auto it = ids_.find(from); it != ids_.end()) return it->second;
    // Ids are never released: once maxPeers distinct endpoints have sent (256 by default),
    // datagrams from any new endpoint are dropped.
    if (ids_.size() >= maxPeers_) return std::nullopt;
    const LinkPeerId id = nextId_++;
    ids_.emplace(from, id);
    peers_.emplace(id, from);
    return id;
  }

  udp::socket socket_;
  std::optional<udp::endpoint> fixedPeer_;
  Receiver receiver_;
  std::size_t maxPeers_;
  std::map<udp::endpoint, LinkPeerId> ids_;
  std::map<LinkPeerId, udp::endpoint> peers_;
  // New ids start at 1, leaving 0 to the fixed peer.
  LinkPeerId nextId_ = 1;
};

}  // namespace

std::pair<std::shared_ptr<LinkTransport>, std::shared_ptr<LinkTransport>> makeInProcessLink(
    asio::any_io_executor executor, LinkTransport::Receiver firstReceiver, LinkTransport::Receiver secondReceiver) {
  auto first = std::make_shared<InProcessEnd>(executor, std::move(firstReceiver));
  auto second = std::make_shared<InProcessEnd>(executor, std::move(secondReceiver));
  first->connect(second);
  second->connect(first);
  return {first, second};
}

std::shared_ptr<LinkTransport> makeUdpLink(asio::any_io_executor executor, udp::endpoint local,
                                           std::optional<udp::endpoint> fixedPeer, LinkTransport::Receiver receiver,
                                           std::size_t maxPeers) {
  auto link = std::make_shared<UdpLink>(executor, local, std::move(fixedPeer), std::move(receiver), maxPeers);
  // Detached; the coroutine's copy of link keeps the object alive until the loop returns.
  asio::co_spawn(executor, UdpLink::receiveLoop(link), asio::detached);
  return link;
}

}  // namespace velun::reference

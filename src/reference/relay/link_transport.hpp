#pragma once
// Carries link frames between the entry and the exit role: in process (both roles in
// one process, for tests) or one frame per UDP datagram (roles in separate places).
// Frames are delivered to the receiver on the transport's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/bytes.hpp"
#include "reference/relay/core/exit_relay.hpp"

namespace velun::reference {

class LinkTransport {
 public:
  using Receiver = std::function<void(LinkPeerId from, ByteView frame)>;
  virtual ~LinkTransport() = default;
  // The entry side has one peer and ignores to.
  virtual void send(LinkPeerId to, Bytes frame) = 0;
  virtual void close() = 0;
  virtual std::uint16_t localPort() const = 0;
};

// Two connected ends: what one sends, the other's receiver gets (posted, never inline).
std::pair<std::shared_ptr<LinkTransport>, std::shared_ptr<LinkTransport>> makeInProcessLink(
    boost::asio::any_io_executor executor, LinkTransport::Receiver firstReceiver,
    LinkTransport::Receiver secondReceiver);

// A UDP socket bound to local. With a fixed peer (the entry side) frames go to it and
// only its frames are taken; without one (the exit side) every sender becomes a peer,
// up to maxPeers. Throws on a bind failure (setup).
std::shared_ptr<LinkTransport> makeUdpLink(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint local,
                                           std::optional<boost::asio::ip::udp::endpoint> fixedPeer,
                                           LinkTransport::Receiver receiver, std::size_t maxPeers = 256);

}  // namespace velun::reference

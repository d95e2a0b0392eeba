// The exit role's data: client packets to the tunnel, tunnel packets back to their
// client, and the time stamps.
#include <bit>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/packet_codec.hpp"
#include "reference/relay/core/exit_relay.hpp"

namespace velun::reference {
namespace {

// IPv4 header fields read below sit inside these 20 bytes, so any packet that passes isIpv4 can be
// read at offsets 12 and 16 without a bounds check.
constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t IPV4_SOURCE_OFFSET = 12;
constexpr std::size_t IPV4_DESTINATION_OFFSET = 16;

// Only the version nibble and the 20-byte floor are tested; the header-length and total-length
// fields are not read.
bool isIpv4(ByteView packet) { return packet.size() >= IPV4_MIN_HEADER && (packet[0] >> 4) == 4; }

std::uint32_t addressAt(ByteView packet, std::size_t offset) {
  return byte_order::loadBigEndian32(packet.subspan(offset).first<4>());
}

double systemSeconds() {
  // Wall-clock seconds since the epoch, used by sendTimeStamps only when config_.wallClock is not
  // set.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The time stamp's one item: seconds since 1970 as a little-endian IEEE-754 double.
std::array<std::uint8_t, 8> timeStampItem(double seconds) {
  // The bits are written least significant byte first, so the item is little-endian on any host:
  // 1.0 (bits 0x3FF0000000000000) becomes 00 00 00 00 00 00 F0 3F.
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  std::array<std::uint8_t, 8> item{};
  for (std::size_t i = 0; i < item.size(); ++i) item[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return item;
}

}  // namespace

// Every frame is counted, but only one naming a known client and arriving from that session's own
// peer goes further; the rest are dropped without another counter.
void ExitRelay::onData(RelayTime now, LinkPeerId from, const LinkFrameView& frame) {
  ++counters_.dataPacketsReceived;
  const auto it = sessions_.find(frame.clientId);
  if (it == sessions_.end() || it->second.peer != from) return;
  Session& session = it->second;
  // The client's body key: whatever opens here was sealed by the holder of this key block.
  opened_.assign(frame.payload.begin(), frame.payload.end());
  const Result<std::size_t> length = openBodyInPlace(session.bodyOpener, opened_);
  // A body that does not open leaves the session's expiry untouched.
  if (!length) return;
  ++counters_.dataPacketsOpened;
  // The idle deadline moves on as soon as a body opens, before the type check, so an opened
  // non-data packet also keeps the session alive.
  session.expiresAt = now + config_.idleLifetime;
  const ByteView packet(opened_.data(), *length);
  if (packet_layout::typeOf(packet) != PacketType::data) {
    ++counters_.dataPacketsDropped;
    return;
  }
  const PayloadItems items = packet_layout::payloadItems(packet);
  // An empty data packet counts as one drop; otherwise each item is forwarded on its own and
  // forwardToTunnel counts its own drops per item.
  if (items.empty()) ++counters_.dataPacketsDropped;
  for (const ByteView item : items) forwardToTunnel(it->first, session, item);
}

void ExitRelay::forwardToTunnel(std::int32_t clientId, Session& session, ByteView packet) {
  if (!isIpv4(packet)) {
    ++counters_.dataPacketsDropped;
    return;
  }
  // Only the clients' own network leaves through the tunnel's NAT; any other source
  // could claim replies meant for a network of the exit's own.
  const std::uint32_t source = addressAt(packet, IPV4_SOURCE_OFFSET);
  const std::uint32_t mask = config_.clientPrefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - config_.clientPrefixLength);
  if ((source & mask) != (config_.clientNetwork & mask)) {
    ++counters_.foreignSources;
    return;
  }
  if (session.innerAddress != source) {
    // The old address's route is removed only while it still names this client, so a client that
    // has since taken that address keeps its replies.
    if (session.innerAddress) {
      const auto old = clientByInnerAddress_.find(*session.innerAddress);
      if (old != clientByInnerAddress_.end() && old->second == clientId) clientByInnerAddress_.erase(old);
    }
    session.innerAddress = source;
  }
  // The route is rewritten on every packet, so a client that sends again after another took the
  // same address wins it back.
  clientByInnerAddress_[source] = clientId;  // the latest sender from an address gets its replies
  // The route is recorded even without a tunnel; the packet is then discarded without a counter.
  if (tunnel_ == nullptr) return;
  if (tunnel_->writePacket(packet)) {
    ++counters_.packetsToTunnel;
  } else {
    ++counters_.tunnelWriteFailures;
  }
}

std::optional<ExitOutput> ExitRelay::onTunnelPacket(RelayTime now, ByteView packet) {
  (void)now;
  ++counters_.packetsFromTunnel;
  // A non-IPv4 packet is counted only in packetsFromTunnel.
  if (!isIpv4(packet)) return std::nullopt;
  const auto route = clientByInnerAddress_.find(addressAt(packet, IPV4_DESTINATION_OFFSET));
  // A route whose client has no session left counts the same as no route; the stale map entry is
  // left in place.
  const auto it = route == clientByInnerAddress_.end() ? sessions_.end() : sessions_.find(route->second);
  if (it == sessions_.end()) {
    ++counters_.packetsWithoutClient;
    return std::nullopt;
  }
  // The whole IPv4 packet becomes the single payload item of one data packet.
  const ByteView items[] = {packet};
  return seal(it->first, it->second, PacketType::data, items);
}

std::optional<ExitOutput> ExitRelay::seal(std::int32_t clientId, Session& session, PacketType type,
                                          std::span<const ByteView> items) {
  // The sealer reports the length up front; nullopt (too long, or no packet numbers left) drops
  // the reply before any buffer is allocated.
  const std::optional<std::size_t> length = session.sealer.sealedLength(items);
  if (!length) {
    ++counters_.repliesDropped;
    return std::nullopt;
  }
  // The number the next seal will use, widened to 64 bits before adding one. With scrambleEvery 10
  // and last number 9 it is 10, and that reply is scrambled; scrambleEvery 0 turns scrambling off.
  const std::int64_t number = std::int64_t{session.sealer.lastPacketNumber()} + 1;
  const bool scramble = config_.scrambleEvery != 0 && number % config_.scrambleEvery == 0;
  // The sealer writes the body directly after room left for the header, and the header is written
  // afterwards with the length actually sealed.
  Bytes frame(LinkFrame::HEADER_SIZE + *length);
  const Result<std::size_t> sealed =
      session.sealer.seal(type, items, scramble, MutableByteView(frame).subspan(LinkFrame::HEADER_SIZE));
  if (!sealed ||
      writeLinkFrameHeader(frame, LinkFrameType::dataToClient, session.linkSessionId, clientId, *sealed)) {
    ++counters_.repliesDropped;
    return std::nullopt;
  }
  ++counters_.repliesSent;
  if (scramble) ++counters_.scrambledReplies;
  return ExitOutput{session.peer, std::move(frame)};
}

std::vector<ExitOutput> ExitRelay::sendTimeStamps() {
  // One time stamp is taken and the same item is sealed separately for every session.
  const double seconds = config_.wallClock ? config_.wallClock() : systemSeconds();
  const auto stamp = timeStampItem(seconds);
  const ByteView items[] = {stamp};
  std::vector<ExitOutput> out;
  for (auto& [clientId, session] : sessions_) {
    // A session whose ping cannot be sealed is skipped (seal counts it in repliesDropped) and the
    // other sessions still get theirs.
    if (std::optional<ExitOutput> frame = seal(clientId, session, PacketType::ping, items)) {
      ++counters_.timeStampsSent;
      out.push_back(std::move(*frame));
    }
  }
  return out;
}

}  // namespace velun::reference

// The entry role's data path: client packets opened and sorted, the exit's replies
// protected for the client's transport.
#include <algorithm>
#include <array>
#include <string>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/packet_codec.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "core/records/log_line.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

using namespace packet_layout;

// A sealed header is opened with a nonce taken from the start of the body, so a datagram shorter
// than the header plus that nonce cannot carry a sealed header and is not tried that way.
constexpr std::size_t SEALED_HEADER_MIN_DATAGRAM = HEADSIZE + AesGcm::NONCE_LENGTH;
// A sealed body carries at least its tag.
constexpr std::size_t MIN_REPLY_PAYLOAD = HEADSIZE + AesGcm::TAG_LENGTH;

// Client headers carry the client id little-endian.
std::int32_t clientIdOf(ByteView openedPacket) {
  // Reads the four bytes at CLIENT_ID_OFFSET as a signed id. For example, the bytes 2A 00 00 00
  // give client 42. Callers check beforehand that the view holds at least HEADSIZE bytes.
  return static_cast<std::int32_t>(byte_order::loadLittleEndian32(openedPacket.subspan<CLIENT_ID_OFFSET, 4>()));
}

}  // namespace

std::optional<Bytes> EntryRelay::openClientPacket(Session& session, ByteView datagram) {
  // Returns nullopt when neither form opens or the id does not match.
  Bytes frame(LinkFrame::HEADER_SIZE + datagram.size());
  const MutableByteView packet = MutableByteView(frame).subspan(LinkFrame::HEADER_SIZE);
  if (session.obfuscatedHeaders != true && session.headerCipher && datagram.size() >= SEALED_HEADER_MIN_DATAGRAM) {
    // The datagram is copied again for each attempt because a failed in-place open may have
    // altered the bytes.
    std::copy(datagram.begin(), datagram.end(), packet.begin());
    // Opening is in place and signals failure with a true result. A header that opens but names
    // another client still counts as a failure.
    if (!openHeaderInPlace(*session.headerCipher, packet) && clientIdOf(packet) == session.clientId) {
      session.obfuscatedHeaders = false;
      return frame;
    }
  }
  // Taken when the sealed attempt was skipped or failed, unless the session is already known to
  // use sealed headers.
  if (session.obfuscatedHeaders != false && obfuscator_ && datagram.size() >= Obfuscator::MIN_INBOUND_LENGTH) {
    std::copy(datagram.begin(), datagram.end(), packet.begin());
    if (!obfuscator_->deobfuscateHeaderInPlace(packet) && clientIdOf(packet) == session.clientId) {
      session.obfuscatedHeaders = true;
      return frame;
    }
  }
  return std::nullopt;
}

void EntryRelay::onClientPacket(RelayTime now, SessionMap::iterator it, Bytes frame, EntryActions& out) {
  Session& session = it->second;
  const MutableByteView packet = MutableByteView(frame).subspan(LinkFrame::HEADER_SIZE);
  // Any packet that opened counts as activity. Clearing lastDataOverWss makes deliverToClient
  // answer this client by UDP datagram rather than over its WebSocket.
  session.expiresAt = now + config_.idleLifetime;
  session.lastDataOverWss = false;
  switch (typeOf(packet)) {
    case PacketType::data:
      // The link header goes into the space reserved by openClientPacket. A true result means it
      // could not be written, and the packet is dropped.
      if (writeLinkFrameHeader(frame, LinkFrameType::dataToExit, session.linkId, session.clientId, packet.size())) {
        ++counters_.droppedClientPackets;
        return;
      }
      ++counters_.dataPacketsToExit;
      out.emplace_back(std::in_place_type<SendLinkFrame>, SendLinkFrame{std::move(frame)});
      return;
    case PacketType::stats: readStatsReport(session, packet); return;
    // A dummy packet is the client's stop signal: the session is forgotten at once.
    case PacketType::dummy:
      ++counters_.stopSignals;
      printLine("entry relay: stop signal from client " + std::to_string(session.clientId));
      forget(it, out);
      return;
    default: ++counters_.droppedClientPackets; return;
  }
}

void EntryRelay::readStatsReport(Session& session, MutableByteView packet) {
  ByteView opened = packet;
  // Sealed headers come with a body under the same key; masked ones with a plain body.
  if (session.obfuscatedHeaders != true) {
    const Result<std::size_t> length =
        session.headerCipher ? openBodyInPlace(*session.headerCipher, packet) : Result<std::size_t>(RelayErrc::datagramTooShort);
    if (!length) {
      ++counters_.malformedStatsReports;
      return;
    }
    // Only the decrypted length is handed to the decoder, leaving the tag bytes behind.
    opened = packet.first(*length);
  }
  Result<StatsReport> report = decodeStatsReport(opened);
  if (!report) {
    ++counters_.malformedStatsReports;
    return;
  }
  ++counters_.statsReports;
  // Only the most recent report is kept, and the revision bump tells readers that the records
  // changed.
  records_.lastStatsReport = ClientStatsReport{session.clientId, std::move(*report)};
  ++records_.revision;
}

void EntryRelay::forwardWssPacket(RelayTime now, Session& session, WssConnectionId connection, ByteView data,
                                  EntryActions& out) {
  // Over TLS the header travels plain: only data packets of this client go on.
  if (session.stage != Stage::established || data.size() < HEADSIZE || clientIdOf(data) != session.clientId ||
      typeOf(data) != PacketType::data) {
    ++counters_.droppedClientPackets;
    return;
  }
  Bytes frame(LinkFrame::HEADER_SIZE + data.size());
  if (writeLinkFrameHeader(frame, LinkFrameType::dataToExit, session.linkId, session.clientId, data.size())) {
    ++counters_.droppedClientPackets;
    return;
  }
  std::copy(data.begin(), data.end(), frame.begin() + LinkFrame::HEADER_SIZE);
  ++counters_.dataPacketsToExit;
  session.expiresAt = now + config_.idleLifetime;
  // The reply connection follows the latest data packet, so replies go back over the connection
  // that last carried data.
  session.replyWss = connection;
  session.lastDataOverWss = true;
  out.emplace_back(std::in_place_type<SendLinkFrame>, SendLinkFrame{std::move(frame)});
}

EntryRelay::Session* EntryRelay::wssDataSession(WssConnectionId connection, WssDataConnection& data,
                                                std::optional<std::int32_t> clientId) {
  const auto fits = [&](const Session& session) {
    return session.transport == EntryTransport::wss && session.stage == Stage::established &&
           session.wssSessionToken == data.sessionToken && (!clientId || session.clientId == *clientId);
  };
  if (data.linkId) {
    const auto bound = sessions_.find(*data.linkId);
    // The connection's earlier binding is reused while that session still fits. This includes the
    // client id when one is given.
    if (bound != sessions_.end() && fits(bound->second)) return &bound->second;
  }
  // The same device may have handshaken more than once: the latest client is the one.
  Session* latest = nullptr;
  for (auto& [linkId, session] : sessions_) {
    if (fits(session) && (latest == nullptr || session.establishedOrder > latest->establishedOrder)) latest = &session;
  }
  // The binding is cleared before the search, so a connection with no fitting session stays
  // unbound.
  data.linkId.reset();
  if (latest == nullptr) return nullptr;
  data.linkId = latest->linkId;
  // Binding also sends this session's replies over the connection.
  latest->replyWss = connection;
  return latest;
}

void EntryRelay::deliverToClient(const LinkFrameView& frame, EntryActions& out) {
  const auto it = sessions_.find(frame.sessionId);
  if (it == sessions_.end() || it->second.stage != Stage::established || it->second.clientId != frame.clientId) {
    ++counters_.repliesUndeliverable;  // a client forgotten while its reply was on the way
    return;
  }
  // A reply shorter than a header and a GCM tag cannot hold a sealed body and is counted as
  // malformed.
  if (frame.payload.size() < MIN_REPLY_PAYLOAD) {
    ++counters_.malformedLinkFrames;
    return;
  }
  Session& session = it->second;
  Bytes packet(frame.payload.begin(), frame.payload.end());

  // Replies take the WebSocket when a reply connection exists and either the client's last data
  // came over it or no UDP peer is known.
  if (session.replyWss && (session.lastDataOverWss || !session.peer)) {
    // The WebSocket path has no header step, so no unscrambling either: undo it here.
    if (isScrambled(packet)) {
      unscramble(packet);
      // The body is restored and its scrambled flag cleared, so the client sees a plain packet.
      packet[FLAGS_OFFSET] &= static_cast<std::uint8_t>(~SCRAMBLED_FLAG);
    }
    ++counters_.dataPacketsToClient;
    out.emplace_back(std::in_place_type<SendWssBinary>, SendWssBinary{*session.replyWss, std::move(packet)});
    return;
  }
  if (!session.peer) {
    ++counters_.repliesUndeliverable;  // a WSS_UDP client that has not sent a datagram yet
    return;
  }
  if (session.obfuscatedHeaders == true) {
    if (!obfuscator_ || obfuscator_->obfuscateHeaderInPlace(packet)) {
      ++counters_.repliesUndeliverable;
      return;
    }
  } else {
    // header[0, 32) := AES-GCM(header key, nonce = body[0, 12), header[0, 16)): ciphertext | tag
    std::array<std::uint8_t, SEALED_HEADER_SIZE> header{};
    // The plain header is copied out first because the seal writes its ciphertext and tag over the
    // same first HEADSIZE bytes.
    std::copy_n(packet.begin(), header.size(), header.begin());
    const ByteView nonce = ByteView(packet).subspan(HEADSIZE, AesGcm::NONCE_LENGTH);
    if (!session.headerCipher || session.headerCipher->seal(nonce, header, MutableByteView(packet).first(HEADSIZE))) {
      ++counters_.repliesUndeliverable;
      return;
    }
  }
  ++counters_.dataPacketsToClient;
  out.emplace_back(std::in_place_type<SendDatagram>, SendDatagram{*session.peer, std::move(packet)});
}

}  // namespace velun::reference

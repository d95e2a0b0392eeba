// The entry role's WebSocket events. The upgrade URL authenticates the client; its
// first text message is the exit hello; once established, binary messages are
// tunnel packets whose header travels plain inside the TLS connection. A WSS client
// sends its data over a second connection whose target carries only its session token.
#include "core/crypto/byte_order.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"
#include "reference/relay/core/wss_target.hpp"

namespace velun::reference {

bool EntryRelay::acceptsWssTarget(std::string_view target) {
  return parseWssHandshakeTarget(target).ok() || parseWssDataTarget(target).ok();
}

EntryActions EntryRelay::onWssOpen(RelayTime now, WssConnectionId connection, std::string_view target) {
  ++counters_.wssConnections;
  EntryActions out;
  if (Result<std::string> token = parseWssDataTarget(target)) {
    if (wssData_.size() >= config_.maxSessions) {
      ++counters_.sessionsRefused;
      out.emplace_back(std::in_place_type<CloseWss>, CloseWss{connection});
      return out;
    }
    ++counters_.wssDataConnections;
    WssDataConnection& data = wssData_[connection];
    data.sessionToken = std::move(*token);
    wssDataSession(connection, data, std::nullopt);  // so that replies can come before the first packet
    return out;
  }

  records_.lastWssTarget = std::string(target);
  ++records_.revision;
  Result<WssHandshakeTarget> handshake = parseWssHandshakeTarget(target);
  Session* session = handshake ? newSession(now, EntryTransport::wss) : nullptr;
  if (session == nullptr) {
    out.emplace_back(std::in_place_type<CloseWss>, CloseWss{connection});
    return out;
  }
  session->wss = connection;
  session->wssSessionToken = std::move(handshake->sessionToken);
  byWss_[connection] = session->linkId;
  // No key exchange with the entry relay here: TLS protects this leg, and the key
  // the relay picks is the whole entry key block.
  session->headerKey = SecureRandom::randomBytes(HELLO_KEY_LENGTH);
  if (Result<AesGcm> cipher = AesGcm::create(session->headerKey)) session->headerCipher.emplace(std::move(*cipher));
  session->entryKey = VelunSessionKey(std::nullopt, std::nullopt, session->headerKey, session->headerKey, std::nullopt,
                                      std::nullopt);
  return out;
}

EntryActions EntryRelay::onWssText(RelayTime now, WssConnectionId connection, std::string_view text) {
  const auto known = byWss_.find(connection);
  if (known == byWss_.end()) {
    if (wssData_.contains(connection)) ++counters_.wssTextsIgnored;
    return {};
  }
  Session& session = sessions_.at(known->second);
  if (session.stage != Stage::awaitingExitHello) {
    ++counters_.wssTextsIgnored;
    return {};
  }
  return forwardExitHello(now, session, std::string(text));
}

EntryActions EntryRelay::onWssBinary(RelayTime now, WssConnectionId connection, ByteView data) {
  EntryActions out;
  if (const auto known = byWss_.find(connection); known != byWss_.end()) {
    forwardWssPacket(now, sessions_.at(known->second), connection, data, out);
    return out;
  }
  const auto dataConnection = wssData_.find(connection);
  if (dataConnection == wssData_.end()) return out;
  // The packet names its client; it must be the latest one of this session token.
  std::optional<std::int32_t> clientId;
  if (data.size() >= packet_layout::HEADSIZE) {
    clientId = static_cast<std::int32_t>(
        byte_order::loadLittleEndian32(data.subspan<packet_layout::CLIENT_ID_OFFSET, 4>()));
  }
  Session* session = clientId ? wssDataSession(connection, dataConnection->second, clientId) : nullptr;
  if (session == nullptr) {
    ++counters_.droppedClientPackets;
    return out;
  }
  forwardWssPacket(now, *session, connection, data, out);
  return out;
}

EntryActions EntryRelay::onWssClosed(RelayTime now, WssConnectionId connection) {
  (void)now;
  EntryActions out;
  const auto stopReplies = [this, connection](std::uint32_t linkId) {
    const auto it = sessions_.find(linkId);
    if (it != sessions_.end() && it->second.replyWss == connection) it->second.replyWss.reset();
  };
  if (const auto data = wssData_.find(connection); data != wssData_.end()) {
    if (data->second.linkId) stopReplies(*data->second.linkId);
    wssData_.erase(data);
    return out;
  }
  const auto known = byWss_.find(connection);
  if (known == byWss_.end()) return out;
  const auto it = sessions_.find(known->second);
  byWss_.erase(known);
  stopReplies(it->first);
  // A WSS_UDP client closes its WebSocket after the handshake and goes on over UDP;
  // a WSS client's data runs over its own connection.
  if (it->second.stage == Stage::established) {
    it->second.wss.reset();
  } else {
    forget(it, out);
  }
  return out;
}

}  // namespace velun::reference

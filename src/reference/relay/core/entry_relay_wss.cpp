// The entry role's WebSocket events. The upgrade URL authenticates the client; its
// first text message is the exit hello; once established, binary messages are
// tunnel packets whose header travels plain inside the TLS connection.
#include "core/crypto/byte_order.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"
#include "reference/relay/core/wss_target.hpp"

namespace velun::reference {

bool EntryRelay::acceptsWssTarget(std::string_view target) { return parseWssHandshakeTarget(target).ok(); }

EntryActions EntryRelay::onWssOpen(RelayTime now, WssConnectionId connection, std::string_view target) {
  ++counters_.wssConnections;
  records_.lastWssTarget = std::string(target);
  ++records_.revision;
  EntryActions out;
  Session* session = acceptsWssTarget(target) ? newSession(now, EntryTransport::wss) : nullptr;
  if (session == nullptr) {
    out.emplace_back(std::in_place_type<CloseWss>, CloseWss{connection});
    return out;
  }
  session->wss = connection;
  byWss_[connection] = session->linkId;
  // No key exchange with the entry relay here: TLS protects this leg, and the key
  // the relay picks is the whole entry key block.
  session->headerKey = SecureRandom::randomBytes(HELLO_KEY_LENGTH);
  session->entryKey = VelunSessionKey(std::nullopt, std::nullopt, session->headerKey, session->headerKey, std::nullopt,
                                      std::nullopt);
  return out;
}

EntryActions EntryRelay::onWssText(RelayTime now, WssConnectionId connection, std::string_view text) {
  const auto known = byWss_.find(connection);
  if (known == byWss_.end()) return {};
  Session& session = sessions_.at(known->second);
  if (session.stage != Stage::awaitingExitHello) {
    ++counters_.wssTextsIgnored;
    return {};
  }
  return forwardExitHello(now, session, std::string(text));
}

EntryActions EntryRelay::onWssBinary(RelayTime now, WssConnectionId connection, ByteView data) {
  EntryActions out;
  const auto known = byWss_.find(connection);
  if (known == byWss_.end()) return out;
  Session& session = sessions_.at(known->second);
  if (session.stage != Stage::established || data.size() < packet_layout::HEADSIZE) return out;
  const auto clientId = static_cast<std::int32_t>(
      byte_order::loadLittleEndian32(data.subspan<packet_layout::CLIENT_ID_OFFSET, 4>()));
  if (clientId != session.clientId) return out;
  if (Result<Bytes> frame = encodeLinkFrame({LinkFrameType::dataToExit, session.linkId, clientId, Bytes(data.begin(), data.end())})) {
    ++counters_.dataPacketsToExit;
    session.expiresAt = now + config_.idleLifetime;
    out.emplace_back(std::in_place_type<SendLinkFrame>, SendLinkFrame{std::move(*frame)});
  }
  return out;
}

EntryActions EntryRelay::onWssClosed(RelayTime now, WssConnectionId connection) {
  (void)now;
  EntryActions out;
  const auto known = byWss_.find(connection);
  if (known == byWss_.end()) return out;
  const auto it = sessions_.find(known->second);
  byWss_.erase(known);
  // A WSS_UDP client closes its WebSocket after the handshake and goes on over UDP.
  if (it->second.stage == Stage::established) {
    it->second.wss.reset();
  } else {
    forget(it, out);
  }
  return out;
}

}  // namespace velun::reference

/*
 * Runs the exit side of the handshake and keeps each client's state: link frames are parsed and
 * dispatched by type. An exit hello passes location, capacity and key checks, then gets a signed
 * server hello with a new client id. That answer's frame is cached in the session, so a repeated
 * hello from the same peer and link session id gets the same bytes. Sessions are keyed by client
 * id, with byLink_ and clientByInnerAddress_ as indexes that forget keeps in step. onTimer expires
 * idle sessions and schedules time-stamp rounds, and nextDeadline tells the caller when to call it
 * next.
 */
#include "reference/relay/core/exit_relay.hpp"

#include <limits>

#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/records/log_line.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"
#include "reference/relay/core/hello_checks.hpp"
#include "reference/relay/core/server_hello_builder.hpp"

namespace velun::reference {

ExitRelay::ExitRelay(ExitIdentity identity, ExitConfig config)
    : identity_(std::move(identity)),
      config_(std::move(config)),
      // Client ids start somewhere random so that restarts do not hand out the same ids.
      nextClientId_(static_cast<std::int32_t>(1 + SecureRandom::generateRandomInt(1 << 30))) {
  if (config_.exitRelays.empty()) config_.exitRelays.emplace_back(config_.countryCode, config_.regionCode);
}

std::vector<ExitOutput> ExitRelay::onLinkFrame(RelayTime now, LinkPeerId from, ByteView bytes) {
  Result<LinkFrameView> frame = parseLinkFrame(bytes);
  if (!frame) {
    ++counters_.malformedLinkFrames;
    return {};
  }
  switch (frame->type) {
    case LinkFrameType::exitHello:
      // The payload is copied into an owned LinkFrame before the hello is handled.
      return onExitHello(now, from,
                         {frame->type, frame->sessionId, frame->clientId, Bytes(frame->payload.begin(), frame->payload.end())});
    case LinkFrameType::dataToExit: onData(now, from, *frame); return {};
    case LinkFrameType::sessionClosed: {
      const auto it = sessions_.find(frame->clientId);
      // Only the entry relay that owns a session may close it. A sessionClosed frame from another
      // peer naming the same client id is ignored.
      if (it != sessions_.end() && it->second.peer == from) forget(it);
      return {};
    }
    case LinkFrameType::exitServerHello:
    // Frames of the other direction fall through to be counted as malformed.
    case LinkFrameType::dataToClient: break;  // frames of the other direction
  }
  ++counters_.malformedLinkFrames;
  return {};
}

std::vector<ExitOutput> ExitRelay::onExitHello(RelayTime now, LinkPeerId from, const LinkFrame& frame) {
  ++counters_.exitHellos;
  // With the silent fault, hellos are counted but never answered.
  if (config_.faults.silent) return {};

  // The entry relay repeats a hello whose answer it did not get: answer the same.
  if (const auto known = byLink_.find({from, frame.sessionId}); known != byLink_.end()) {
    ++counters_.duplicateExitHellos;
    // No new session or key is made, so the client gets the same id and keys as in the first
    // answer.
    return {{from, sessions_.at(known->second).replyFrame}};
  }

  Result<ExitRelayClientHelloData> hello = ExitRelayClientHelloData::decode(frame.payload);
  if (hello) {
    // A hello that decodes is recorded even if a later check refuses it.
    records_.lastExitHello = *hello;
    ++records_.revision;
  }
  // checkExitClientHello signals a failed check with a true result.
  if (!hello || checkExitClientHello(*hello)) {
    ++counters_.rejectedExitHellos;
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_HANDSHAKEPACKET3_FAILED);
  }
  if (config_.checkLocation &&
      (hello->exitRelayCountryCode != config_.countryCode || hello->exitRelayRegionCode != config_.regionCode)) {
    ++counters_.rejectedExitHellos;
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION);
  }
  if (sessions_.size() >= config_.maxSessions) {
    ++counters_.sessionsRefused;
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
  }

  Result<KeyedServerHello> keyed = makeKeyedServerHello(hello->clientHelloData, EXIT_SERVER_HELLO_DATA_TYPE);
  if (!keyed) {
    printLine(std::string("exit relay: server hello failed: ") + keyed.error().message());
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
  }
  // The id is taken before the ciphers are built because the reply sealer is bound to it.
  const std::int32_t clientId = allocateClientId();
  Result<AesGcm> bodyOpener = AesGcm::create(keyed->keyBlock.clientWriteEncryptionKey);
  Result<ReplySealer> sealer = ReplySealer::create(keyed->keyBlock.serverWriteEncryptionKey, clientId);
  if (!bodyOpener || !sealer) {
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
  }
  ServerHelloData& reply = keyed->hello;
  reply.clientId = clientId;
  reply.countryCode = config_.countryCode;
  reply.exitRelays = config_.exitRelays;
  reply.enforceSwitchConnectionEveryFewMinutes = config_.enforceSwitchConnection;
  // A configured fault reply code still creates a full session below.
  reply.replyCode = config_.faults.replyCode.value_or(ServerHelloReplyCode::REPLY_CODE_SUCCESS);
  // The foreign certificate is used only when the fault is set and the identity holds one;
  // otherwise the real certificate is used.
  reply.certificate = config_.faults.foreignCertificate && identity_.foreignCertificate ? identity_.foreignCertificate
                                                                                         : identity_.certificate;
  if (const std::error_code error = signServerHello(reply, identity_.signingKey, config_.faults.wrongSignature)) {
    printLine(std::string("exit relay: signing failed: ") + error.message());
    return refuse(from, frame.sessionId, ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED);
  }
  std::vector<ExitOutput> out = answer(from, frame.sessionId, clientId, reply);
  // An encoding failure in answer yields no frame, and then no session is kept.
  if (out.empty()) return out;
  // The recorded JSON is the frame's payload, skipping the link header.
  const ByteView json = ByteView(out.front().frame).subspan(LinkFrame::HEADER_SIZE);
  record({clientId, keyed->keyBlock, reply.replyCode, std::string(json.begin(), json.end())});
  sessions_.emplace(clientId, Session{from, frame.sessionId, std::move(keyed->keyBlock), out.front().frame,
                                      now + config_.idleLifetime, std::move(*bodyOpener), std::move(*sealer),
                                      std::nullopt});
  byLink_[{from, frame.sessionId}] = clientId;
  // Time stamps start with the first session; forget clears the schedule when the last one goes.
  if (!nextTimeStampAt_) nextTimeStampAt_ = now + config_.timeStampInterval;
  return out;
}

std::vector<ExitOutput> ExitRelay::answer(LinkPeerId to, std::uint32_t linkSessionId, std::int32_t clientId,
                                          const ServerHelloData& hello) {
  Result<std::string> json = hello.encode();
  if (!json) return {};
  LinkFrame frame{LinkFrameType::exitServerHello, linkSessionId, clientId, toBytes(*json)};
  Result<Bytes> bytes = encodeLinkFrame(frame);
  if (!bytes) return {};
  ++counters_.serverHellosSent;
  return {{to, std::move(*bytes)}};
}

std::vector<ExitOutput> ExitRelay::refuse(LinkPeerId to, std::uint32_t linkSessionId, ServerHelloReplyCode code) {
  // Refusals carry client id 0 and create no session.
  return answer(to, linkSessionId, 0, refusalServerHello(code, EXIT_SERVER_HELLO_DATA_TYPE));
}

std::int32_t ExitRelay::allocateClientId() {
  while (true) {
    const std::int32_t id = nextClientId_;
    // After the int32 maximum the counter restarts at 1, and ids still held by a session are
    // skipped. The loop ends because sessions are capped by maxSessions.
    nextClientId_ = nextClientId_ == std::numeric_limits<std::int32_t>::max() ? 1 : nextClientId_ + 1;
    if (!sessions_.contains(id)) return id;
  }
}

void ExitRelay::forget(SessionMap::iterator it) {
  byLink_.erase({it->second.peer, it->second.linkSessionId});
  if (const std::optional<std::uint32_t> address = it->second.innerAddress) {
    const auto route = clientByInnerAddress_.find(*address);
    // The route is removed only if it still points at this client, since a later client may have
    // sent from the same inner address.
    if (route != clientByInnerAddress_.end() && route->second == it->first) clientByInnerAddress_.erase(route);
  }
  sessions_.erase(it);
  if (sessions_.empty()) nextTimeStampAt_.reset();
}

void ExitRelay::record(ExitHandshake handshake) {
  records_.handshakes.push_back(std::move(handshake));
  while (records_.handshakes.size() > ExitRecords::KEPT_HANDSHAKES) records_.handshakes.pop_front();
  ++records_.revision;
}

std::vector<ExitOutput> ExitRelay::onTimer(RelayTime now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The next position is taken before forget erases the current entry, since erasing invalidates
    // it.
    const auto next = std::next(it);
    if (it->second.expiresAt <= now) {
      ++counters_.sessionsExpired;
      forget(it);
    }
    it = next;
  }
  if (!nextTimeStampAt_ || *nextTimeStampAt_ > now) return {};
  // A late wake-up sends one round, not one per interval missed.
  nextTimeStampAt_ = now + config_.timeStampInterval;
  return sendTimeStamps();
}

std::optional<RelayTime> ExitRelay::nextDeadline() const {
  std::optional<RelayTime> next = nextTimeStampAt_;
  for (const auto& [id, session] : sessions_) {
    // The earliest of the time-stamp schedule and all session expiries, or nullopt when there are
    // neither.
    if (!next || session.expiresAt < *next) next = session.expiresAt;
  }
  return next;
}

const VelunSessionKey* ExitRelay::keyBlockOf(std::int32_t clientId) const {
  const auto it = sessions_.find(clientId);
  // The pointer stays valid only until that session is forgotten.
  return it == sessions_.end() ? nullptr : &it->second.keyBlock;
}

}  // namespace velun::reference

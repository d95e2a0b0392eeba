/*
 * Runs the entry relay's handshake and forwarding state machine without doing any I/O. onDatagram,
 * onLinkFrame and onTimer each take the current time and one event and return the actions for the
 * caller to carry out. Sessions are keyed by link id in sessions_, and byPeer_ and byWss_ map
 * transport addresses back to that id. forget removes a session from all three maps and, for an
 * established one, tells the exit role. A UDP client moves through awaitingExitHello,
 * awaitingExitReply and established as message 1, message 3 and the exit's answer arrive. onTimer
 * expires sessions, repeats link frames and gives up on the exit at the times nextDeadline
 * reports.
 */
#include "reference/relay/core/entry_relay.hpp"

#include <algorithm>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/records/log_line.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/json_bytes.hpp"
#include "core/records/server_hello_data.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"
#include "reference/relay/core/hello_checks.hpp"
#include "reference/relay/core/relay_error.hpp"
#include "reference/relay/core/server_hello_builder.hpp"

namespace velun::reference {
namespace {

using Drop = EntryFaults::Drop;
// A bare server hello refusing with code; none when it cannot be encoded. Callers still seal it
// for the client's transport.
std::optional<Bytes> encodeRefusal(ServerHelloReplyCode code, std::int64_t dataType) {
  Result<std::string> json = refusalServerHello(code, dataType).encode();
  if (!json) return std::nullopt;
  return toBytes(*json);
}

}  // namespace

EntryRelay::EntryRelay(RsaPrivateKey key, EntryConfig config)
    : key_(std::move(key)),
      obfuscator_(Obfuscator::create(key_.publicKeyDer())),
      config_(std::move(config)),
      nextLinkId_(static_cast<std::uint32_t>(1 + SecureRandom::generateRandomInt(1 << 30))) {}

// Tries three readings in order. First, the session the sender's address already maps to, in
// whatever its stage accepts. Then any other established session whose key opens the datagram.
// Last, a new client hello. Only when all three fail is the datagram counted as malformed.
EntryActions EntryRelay::onDatagram(RelayTime now, const UdpPeer& from, ByteView datagram) {
  ++counters_.datagramsReceived;
  EntryActions out;
  std::optional<std::uint32_t> knownLinkId;
  if (const auto known = byPeer_.find(from); known != byPeer_.end()) {
    knownLinkId = known->second;
    const auto it = sessions_.find(known->second);
    Session& session = it->second;
    switch (session.stage) {
      case Stage::awaitingExitHello:
        // A datagram that does not open as an exit hello falls through to the readings below, such
        // as a fresh client hello from the same address.
        if (auto actions = tryExitHelloDatagram(now, session, datagram)) return std::move(*actions);
        break;
      case Stage::awaitingExitReply:
        // Returning with no action keeps a repeated message 3 from being read as a new client
        // hello.
        if (openCombined(session.headerKey, datagram)) return out;  // message 3 again: already on its way
        break;
      case Stage::established:
        if (std::optional<Bytes> frame = openClientPacket(session, datagram)) {
          onClientPacket(now, it, std::move(*frame), out);
          return out;
        }
        break;
    }
  }
  // An established client's datagram from an address not its own: a WSS_UDP client
  // after its WebSocket handshake, or a client that rebuilt its transport (a new
  // socket, another network). Found by the header that opens with its key; its
  // replies follow it to the new address.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    Session& session = it->second;
    // The session already tried above is skipped; every other established session costs one
    // attempt to open the datagram.
    if (session.stage != Stage::established || it->first == knownLinkId) continue;
    std::optional<Bytes> frame = openClientPacket(session, datagram);
    if (!frame) continue;
    if (session.peer) {
      ++counters_.clientsMoved;
      // The old address is unmapped only while it still points to this session, since another
      // session may have taken it over.
      if (const auto old = byPeer_.find(*session.peer); old != byPeer_.end() && old->second == it->first) {
        byPeer_.erase(old);
      }
    }
    session.peer = from;
    // byPeer_ now maps the new address, so later datagrams from it are matched by the first lookup
    // in onDatagram.
    byPeer_[from] = it->first;
    onClientPacket(now, it, std::move(*frame), out);
    return out;
  }
  // Only a datagram that opens with the relay's RSA key as a client hello starts a session.
  if (auto actions = tryClientHello(now, from, datagram)) return std::move(*actions);
  ++counters_.malformedDatagrams;
  return out;
}

// None means the datagram is not a client hello, so onDatagram counts it as malformed. Once a
// hello decodes, a value is returned even when nothing is sent.
std::optional<EntryActions> EntryRelay::tryClientHello(RelayTime now, const UdpPeer& from, ByteView datagram) {
  Result<Bytes> json = openClientHelloDatagram(key_, datagram);
  if (!json) return std::nullopt;
  Result<ClientHelloData> hello = ClientHelloData::decode(*json);
  if (!hello) return std::nullopt;
  ++counters_.clientHellos;
  records_.lastClientHello = *hello;
  ++records_.revision;

  EntryActions out;
  // A new hello from a known address starts that client over.
  if (const auto known = byPeer_.find(from); known != byPeer_.end()) forget(sessions_.find(known->second), out);
  // Under the silent fault the hello is counted and recorded but never answered.
  if (config_.faults.silent) return out;

  const auto refuse = [&](ServerHelloReplyCode code) {
    const std::optional<Bytes> refusal = encodeRefusal(code, ENTRY_SERVER_HELLO_DATA_TYPE);
    // A refusal can only be sealed under the client's own key, so a hello without a key of
    // HELLO_KEY_LENGTH bytes gets no answer.
    if (!refusal || !hello->aes || hello->aes->size() != HELLO_KEY_LENGTH) return;  // nothing to seal it with
    if (Result<Bytes> message = sealEntryServerHello(*hello->aes, *refusal)) {
      out.push_back(SendDatagram{from, std::move(*message)});
    }
  };
  if (const std::error_code error = checkEntryClientHello(*hello)) {
    ++counters_.rejectedClientHellos;
    printLine(std::string("entry relay: client hello refused: ") + error.message());
    // Only a missing client token maps to the token failure code; every other failed check reports
    // a handshake failure.
    refuse(error == RelayErrc::missingClientToken ? ServerHelloReplyCode::REPLY_CODE_TOKEN_AUTHENTICATION_FAILED
                                                  : ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED);
    return out;
  }
  Result<KeyedServerHello> keyed = makeKeyedServerHello(*hello, ENTRY_SERVER_HELLO_DATA_TYPE);
  // A failed key derivation and a full session table both end in a handshake refusal.
  Session* session = keyed ? newSession(now, EntryTransport::udp) : nullptr;
  if (session == nullptr) {
    refuse(ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_RELAY_FAILED);
    return out;
  }
  session->peer = from;
  byPeer_[from] = session->linkId;
  session->clientKey = *hello->aes;
  session->headerKey = SecureRandom::randomBytes(HELLO_KEY_LENGTH);
  if (Result<AesGcm> cipher = AesGcm::create(session->headerKey)) session->headerCipher.emplace(std::move(*cipher));
  session->obfuscatedHeaders = !hello->encryptHeader;
  // The client replaces both encryption keys of the derived block by the header key.
  session->entryKey = keyed->keyBlock;
  session->entryKey.clientWriteEncryptionKey = session->headerKey;
  session->entryKey.serverWriteEncryptionKey = session->headerKey;

  ServerHelloData& reply = keyed->hello;
  // The client id is the link id with its top bit cleared, so it is a non-negative int32: link id
  // 0x80000005 gives 5.
  reply.clientId = static_cast<std::int32_t>(session->linkId & 0x7FFFFFFF);
  reply.aesForVelunHeader = session->headerKey;
  // The replyCode fault, when set, is sent in place of success, with the rest of the hello
  // unchanged.
  reply.replyCode = config_.faults.replyCode.value_or(ServerHelloReplyCode::REPLY_CODE_SUCCESS);
  // A true result from signServerHello means signing failed, and encoding is skipped; the
  // wrongSignature fault is passed on to it.
  Result<std::string> replyJson = signServerHello(reply, key_, config_.faults.wrongSignature)
                                      ? Result<std::string>(RelayErrc::signingFailed)
                                      : reply.encode();
  Result<Bytes> message = replyJson ? sealEntryServerHello(session->clientKey, asBytes(*replyJson))
                                    : Result<Bytes>(replyJson.error());
  if (!message) {
    printLine(std::string("entry relay: server hello failed: ") + message.error().message());
    // The new session is dropped, so a failed hello does not hold a slot until it expires.
    forget(sessions_.find(session->linkId), out);
    return out;
  }
  // Kept so that message 2 can be repeated byte for byte.
  session->serverHello = std::move(*message);
  ++counters_.entryServerHellosSent;
  // A dropped message 2 still counts as sent; the session stays in awaitingExitHello until it
  // expires or the client's address sends again.
  if (dropNow(config_.faults, Drop::entryServerHello)) {
    ++counters_.droppedByFault;
  } else {
    out.push_back(SendDatagram{from, session->serverHello});
  }
  // A repeat is scheduled only under resendDuplicates; message 3 or onTimer sends it, whichever
  // comes first.
  if (config_.faults.resendDuplicates) session->serverHelloResendAt = now + config_.serverHelloResendDelay;
  return out;
}

// Message 3 is recognised only by opening under this session's header key; anything else returns
// none, so onDatagram tries the other readings.
std::optional<EntryActions> EntryRelay::tryExitHelloDatagram(RelayTime now, Session& session, ByteView datagram) {
  Result<Bytes> json = openCombined(session.headerKey, datagram);
  if (!json) return std::nullopt;
  EntryActions out;
  // The repeat of message 2 reaches the client after its exit hello, like a late copy would.
  if (session.serverHelloResendAt) sendServerHelloRepeat(session, out);
  EntryActions forwarded = forwardExitHello(now, session, std::string(json->begin(), json->end()));
  std::move(forwarded.begin(), forwarded.end(), std::back_inserter(out));
  return out;
}

void EntryRelay::sendServerHelloRepeat(Session& session, EntryActions& out) {
  // Cleared first, so the repeat goes out at most once, even when the session has no address.
  session.serverHelloResendAt.reset();
  if (!session.peer) return;
  ++counters_.entryServerHelloResends;
  out.push_back(SendDatagram{*session.peer, session.serverHello});
}

EntryActions EntryRelay::forwardExitHello(RelayTime now, Session& session, std::string json) {
  ++counters_.exitHellos;
  records_.lastExitHelloJson = json;
  ++records_.revision;
  // Under the silent fault the frame is never sent and the stage does not advance, so the session
  // expires after handshakeLifetime.
  if (config_.faults.silent) return {};
  Result<Bytes> frame = encodeLinkFrame({LinkFrameType::exitHello, session.linkId, 0, toBytes(json)});
  // Kept for the handshake record written when the exit answers.
  session.exitHelloJson = std::move(json);
  EntryActions out;
  if (!frame) {  // longer than a link frame: no exit relay could answer it
    if (const auto refusal =
            encodeRefusal(ServerHelloReplyCode::REPLY_CODE_HANDSHAKEPACKET3_FAILED, EXIT_SERVER_HELLO_DATA_TYPE)) {
      // The refusal goes out without faults, and the stage stays awaitingExitHello.
      sendExitServerHello(session, *refusal, false, out);
    }
    return out;
  }
  session.linkHello = *frame;
  // From here onTimer resends linkHello. With the defaults it goes out at 0, 1 s and 2 s, and at 3
  // s the client is refused.
  session.stage = Stage::awaitingExitReply;
  session.linkRetryAt = now + config_.linkRetryInterval;
  session.linkGiveUpAt = now + config_.linkTimeout;
  out.push_back(SendLinkFrame{std::move(*frame)});
  return out;
}

// Handles frames from the exit role: a hello answer, a close, or data for a client. Types that
// only travel toward the exit are counted as malformed.
EntryActions EntryRelay::onLinkFrame(RelayTime now, ByteView bytes) {
  Result<LinkFrameView> frame = parseLinkFrame(bytes);
  if (!frame) {
    ++counters_.malformedLinkFrames;
    return {};
  }
  EntryActions out;
  switch (frame->type) {
    case LinkFrameType::exitServerHello: {
      const auto it = sessions_.find(frame->sessionId);
      // Late or repeated answers find the session in another stage and are dropped.
      if (it != sessions_.end() && it->second.stage == Stage::awaitingExitReply) {
        return deliverExitServerHello(
            now, it,
            {frame->type, frame->sessionId, frame->clientId, Bytes(frame->payload.begin(), frame->payload.end())});
      }
      return out;
    }
    case LinkFrameType::sessionClosed: {
      const auto it = sessions_.find(frame->sessionId);
      // Only a close whose client id matches the session is honoured. The exit is not told back,
      // since it sent the close.
      if (it != sessions_.end() && it->second.clientId == frame->clientId) forget(it, out, false);
      return out;
    }
    case LinkFrameType::dataToClient: deliverToClient(*frame, out); return out;
    case LinkFrameType::exitHello:
    case LinkFrameType::dataToExit: break;
  }
  ++counters_.malformedLinkFrames;
  return out;
}

// Forwards the exit's answer whatever its code and records the handshake. The session is kept only
// if the answer was sent and decodes with a public key.
EntryActions EntryRelay::deliverExitServerHello(RelayTime now, SessionMap::iterator it, const LinkFrame& frame) {
  Session& session = it->second;
  EntryActions out;
  const Result<ServerHelloData> decoded = ServerHelloData::decode(frame.payload);
  const std::optional<std::string> sent = sendExitServerHello(session, frame.payload, true, out);
  if (sent) ++counters_.exitServerHellosSent;
  // An answer that does not decode is recorded as a server handshake failure.
  record({session.linkId, session.transport, frame.clientId, session.entryKey,
          decoded ? decoded->replyCode : ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED,
          session.exitHelloJson, sent.value_or(std::string())});
  // A hello with a key can be used even under another reply code (the WebSocket
  // client does not look at the code): keep the client until it goes idle.
  if (!sent || !decoded || !decoded->publicKey) {
    forget(it, out);
    return out;
  }
  session.stage = Stage::established;
  // Each newly established client gets a larger order value than every earlier one.
  session.establishedOrder = ++establishedCount_;
  session.clientId = frame.clientId;
  // The handshake deadline is replaced by the idle lifetime.
  session.expiresAt = now + config_.idleLifetime;
  return out;
}

std::optional<std::string> EntryRelay::sendExitServerHello(Session& session, ByteView json, bool withFaults,
                                                           EntryActions& out) {
  EntryFaults plain;  // a relay's own answers still go out on a lossy network
  plain.resendDuplicates = config_.faults.resendDuplicates;
  const EntryFaults& faults = withFaults ? config_.faults : plain;
  if (session.transport == EntryTransport::wss) {
    if (!session.wss) return std::nullopt;
    // The client takes its entry key from "a".
    OrderedJson object = OrderedJson::parse(json.begin(), json.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    object["a"] = base64Json(session.headerKey);
    std::string text = dumpJson(object);
    // The binaryBeforeWssReply fault puts 48 random bytes ahead of the text reply.
    if (faults.binaryBeforeWssReply) out.push_back(SendWssBinary{*session.wss, SecureRandom::randomBytes(48)});
    out.push_back(SendWssText{*session.wss, text});
    return text;
  }
  if (!session.peer) return std::nullopt;
  Result<std::array<Bytes, 2>> fragments = sealServerHelloFragments(session.headerKey, json, session.serverHello.size());
  if (!fragments) return std::nullopt;
  // reverseFragments swaps only the send order, not the contents.
  Bytes& first = faults.reverseFragments ? (*fragments)[1] : (*fragments)[0];
  Bytes& second = faults.reverseFragments ? (*fragments)[0] : (*fragments)[1];
  if (dropNow(faults, Drop::firstFragment)) {
    ++counters_.droppedByFault;
  } else {
    out.push_back(SendDatagram{*session.peer, first});
  }
  // The duplicate of the first fragment is sent even when the first itself was dropped.
  if (faults.resendDuplicates) {
    ++counters_.fragmentResends;
    out.push_back(SendDatagram{*session.peer, first});
  }
  if (dropNow(faults, Drop::secondFragment)) {
    ++counters_.droppedByFault;
  } else {
    out.push_back(SendDatagram{*session.peer, std::move(second)});
  }
  // For UDP the plain JSON is returned for the record, not the sealed fragments.
  return std::string(json.begin(), json.end());
}

EntryActions EntryRelay::onTimer(RelayTime now) {
  EntryActions out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // next is taken first because forget and giveUpOnExit erase the current element, which
    // invalidates it.
    const auto next = std::next(it);
    Session& session = it->second;
    // An expired session is forgotten without any resend or refusal.
    if (session.expiresAt <= now) {
      ++counters_.sessionsExpired;
      forget(it, out);
    } else {
      if (session.serverHelloResendAt && *session.serverHelloResendAt <= now) sendServerHelloRepeat(session, out);
      // Giving up wins over a retry that falls due at the same time.
      if (session.stage == Stage::awaitingExitReply && session.linkGiveUpAt <= now) {
        giveUpOnExit(it, out);
      } else if (session.stage == Stage::awaitingExitReply && session.linkRetryAt <= now) {
        ++counters_.linkRetries;
        out.push_back(SendLinkFrame{session.linkHello});
        session.linkRetryAt = now + config_.linkRetryInterval;
      }
    }
    it = next;
  }
  return out;
}

// The client is told the exit did not answer, and the session is dropped. It was never
// established, so no close goes to the exit.
void EntryRelay::giveUpOnExit(SessionMap::iterator it, EntryActions& out) {
  ++counters_.linkTimeouts;
  Session& session = it->second;
  const std::optional<Bytes> refusal =
      encodeRefusal(ServerHelloReplyCode::REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED, EXIT_SERVER_HELLO_DATA_TYPE);
  if (refusal) sendExitServerHello(session, *refusal, false, out);
  forget(it, out);
}

// The earliest expiry, repeat or link time over all sessions; none when there are no sessions.
std::optional<RelayTime> EntryRelay::nextDeadline() const {
  std::optional<RelayTime> next;
  const auto consider = [&next](RelayTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [linkId, session] : sessions_) {
    consider(session.expiresAt);
    if (session.serverHelloResendAt) consider(*session.serverHelloResendAt);
    // The sooner of retry and give-up is the next time onTimer has work for this session.
    if (session.stage == Stage::awaitingExitReply) consider(std::min(session.linkRetryAt, session.linkGiveUpAt));
  }
  return next;
}

EntryRelay::Session* EntryRelay::newSession(RelayTime now, EntryTransport transport) {
  // At maxSessions (1024 by default) new handshakes are refused and counted.
  if (sessions_.size() >= config_.maxSessions) {
    ++counters_.sessionsRefused;
    return nullptr;
  }
  const std::uint32_t linkId = allocateLinkId();
  // operator[] creates the entry; allocateLinkId returned an id not in use, so this is a fresh
  // default Session.
  Session& session = sessions_[linkId];
  session.linkId = linkId;
  session.transport = transport;
  session.expiresAt = now + config_.handshakeLifetime;
  return &session;
}

// Skips zero and ids in use; the counter wraps at 2^32, and the loop ends as long as some id is
// free.
std::uint32_t EntryRelay::allocateLinkId() {
  while (true) {
    const std::uint32_t id = nextLinkId_++;
    if (id != 0 && !sessions_.contains(id)) return id;
  }
}

void EntryRelay::forget(SessionMap::iterator it, EntryActions& out, bool tellExit) {
  if (it == sessions_.end()) return;
  const Session& session = it->second;
  // An index entry is erased only while it still names this session, so an address or connection
  // since taken by another session stays mapped.
  const auto eraseIf = [&](auto& index, const auto& key) {
    const auto found = index.find(key);
    if (found != index.end() && found->second == session.linkId) index.erase(found);
  };
  if (session.peer) eraseIf(byPeer_, *session.peer);
  if (session.wss) eraseIf(byWss_, *session.wss);
  if (session.stage == Stage::established && tellExit) {
    if (Result<Bytes> frame = encodeLinkFrame({LinkFrameType::sessionClosed, session.linkId, session.clientId, {}})) {
      out.push_back(SendLinkFrame{std::move(*frame)});
    }
  }
  // Erased last because session refers into this map element.
  sessions_.erase(it);
}

bool EntryRelay::dropNow(const EntryFaults& faults, EntryFaults::Drop what) {
  // Only the first message of the configured kind is lost over the relay's life; droppedOnce_
  // keeps every later one.
  if (faults.dropOnce != what || droppedOnce_) return false;
  droppedOnce_ = true;
  return true;
}

void EntryRelay::record(EntryHandshake handshake) {
  records_.handshakes.push_back(std::move(handshake));
  while (records_.handshakes.size() > EntryRecords::KEPT_HANDSHAKES) records_.handshakes.pop_front();
  ++records_.revision;
}

}  // namespace velun::reference

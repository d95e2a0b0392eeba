/*
 * Runs the UDP handshake as a state machine over Phase. start() seals message 1, onDatagram()
 * hands each reply to the entry-hello or fragment handler for the current phase, and retry()
 * resends for the current phase. sealEntryClientHello renews the per-attempt secrets (aes_,
 * privateKey_, clientRandom_) and clears the derived state together, so replies to an earlier
 * attempt fail to open and are dropped. Every error passes through fail(), after which all three
 * entry points return an empty Step. The caller does all I/O and timing.
 */
#include "tunnel/handshake/udp_handshake.hpp"

#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/server_hello_data.hpp"
#include "tunnel/handshake/udp_handshake_header.hpp"

namespace velun {
namespace {

// This is the size of the "aes" the client sends in message 1, and the size of the key the entry
// relay must send back in its hello.
constexpr std::size_t kAesKeyLength = 16;
constexpr std::size_t kClientRandomLength = 32;
constexpr std::size_t kHelloVersion = 2;
// A combined AES-GCM form holds at least its nonce and its tag.
constexpr std::size_t kMinimumSealed = DataSymmetricKeyUtil::GCM_NONCE_LENGTH + 16;

ConnectionError entryError(std::string message) {
  return {ConnectionError::Kind::EntryRelayError, std::move(message)};
}

}  // namespace

UdpHandshake::UdpHandshake(Config config) : config_(std::move(config)) {}

// Marks the handshake failed. Later onDatagram and retry calls then reach their default case and
// return an empty Step.
UdpHandshake::Step UdpHandshake::fail(ConnectionError error) {
  phase_ = Phase::failed;
  return Step{{}, std::nullopt, std::move(error)};
}

UdpHandshake::Step UdpHandshake::start() {
  // Only the first call acts; a repeat returns an empty Step that sends nothing.
  if (phase_ != Phase::created) return {};
  if (config_.vpnType == VPNType::oneVPNNode) return fail(entryError("a single relay is not supported"));
  if (!config_.connector.publicKey || !config_.connector.publicKey->hasKey()) {
    return fail(entryError("the entry relay has no usable public key"));
  }
  if (!config_.connector.selectedServer) return fail(entryError("no exit location selected"));
  return sendEntryClientHello();
}

// Message 1 with everything fresh: a new "aes", a new key pair, a new client random.
// A failed random generator ends the handshake: nothing goes out without fresh keys.
UdpHandshake::Step UdpHandshake::sendEntryClientHello() {
  try {
    return sealEntryClientHello();
  } catch (const RandomnessFailure& error) {
    return fail({ConnectionError::Kind::OtherConnectionError, error.what()});
  }
}

UdpHandshake::Step UdpHandshake::sealEntryClientHello() {
  // Each attempt draws new values, so a reply sealed under an earlier attempt's "aes" fails to
  // open in processEntryServerHello.
  aes_ = SecureRandom::randomBytes(kAesKeyLength);
  Result<ECKeyPair> pair = ECDHKeyUtil::generateECKey();
  if (!pair) return fail(entryError("generateECKey error : " + pair.error().message()));
  privateKey_ = std::move(pair->privateKey);
  clientRandom_ = SecureRandom::randomBytes(kClientRandomLength);
  // The token's uuid is overwritten with the installation id before the hello copies the token in.
  config_.clientToken.uuid = config_.installationId;

  ClientHelloData hello(aes_, 0, ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR,
                        std::move(pair->publicKey), std::string(ClientHelloData::PUBLIC_KEY_ALGORITHM), clientRandom_,
                        std::nullopt, 0, 0, 0, kHelloVersion, config_.appVersion);
  hello.encryptHeader = !config_.obfuscateVelunPacketHeader;
  hello.clientToken = config_.clientToken;

  Result<Bytes> body = PacketDataAsymmetricKeyUtil::sealForPublicKey(*config_.connector.publicKey,
                                                                    asBytes(hello.encode()), true, config_.mtu);
  if (!body) return fail(entryError("sealing the client hello failed: " + body.error().message()));
  // Message 1 is the two header bytes, with bit 0 set, followed by the sealed body.
  const auto header = UDPHandshakeHeader(true, false).bytes();
  Bytes message(header.begin(), header.end());
  message.insert(message.end(), body->begin(), body->end());
  // Dropping the previous attempt's entry key, exit hello and fragments means a restart from
  // awaitingFragments discards everything gathered so far.
  velunSessionKey1_.reset();
  exitHello_.reset();
  fragments_.clear();
  fragmentPieces_.clear();
  fragmentRetries_ = 0;
  entryReplyLength_ = 0;
  phase_ = Phase::awaitingEntryReply;
  return Step{{std::move(message)}, std::nullopt, std::nullopt};
}

UdpHandshake::Step UdpHandshake::retry() {
  switch (phase_) {
    case Phase::awaitingEntryReply: return sendEntryClientHello();
    case Phase::awaitingFragments:
      // Example: while fragments are awaited, retries 1 and 2 resend message 3, and retry 3 sends
      // a new message 1. That resets fragmentRetries_ to 0 and the phase to awaitingEntryReply, so
      // further retries resend message 1 until an entry reply opens.
      if (++fragmentRetries_ % 3 == 0) return sendEntryClientHello();
      return sendExitHello();
    default: return {};
  }
}

// Message 3, sealed under a fresh nonce each time it is sent.
UdpHandshake::Step UdpHandshake::sendExitHello() {
  // This is reached only with velunSessionKey1_ and exitHello_ set. processEntryServerHello fills
  // both before its first call, and retry calls this only in awaitingFragments.
  Bytes nonce;
  try {
    nonce = SecureRandom::randomBytes(DataSymmetricKeyUtil::GCM_NONCE_LENGTH);
  } catch (const RandomnessFailure& error) {
    return fail({ConnectionError::Kind::OtherConnectionError, error.what()});
  }
  // The client write key here is the relay's own 16-byte key, put in place by
  // processEntryServerHello.
  Result<Bytes> sealed =
      DataSymmetricKeyUtil::seal(velunSessionKey1_->clientWriteEncryptionKey, asBytes(exitHello_->json), nonce);
  if (!sealed) return fail(entryError("sealing the exit relay hello failed: " + sealed.error().message()));
  phase_ = Phase::awaitingFragments;
  return Step{{std::move(*sealed)}, std::nullopt, std::nullopt};
}

UdpHandshake::Step UdpHandshake::onDatagram(ByteView datagram) {
  if (datagram.empty()) return {};
  switch (phase_) {
    case Phase::awaitingEntryReply: return processEntryServerHello(datagram);
    case Phase::awaitingFragments: return receiveFragment(datagram);
    default: return {};
  }
}

UdpHandshake::Step UdpHandshake::processEntryServerHello(ByteView reply) {
  const std::optional<UDPHandshakeHeader> header = UDPHandshakeHeader::read(reply);
  // A reply too short for the two header bytes ends the handshake, whereas a reply that fails to
  // open is only ignored.
  if (!header) return fail(entryError("entry relay reply shorter than its header"));
  const ByteView body = reply.subspan(UDPHandshakeHeader::HEADSIZE);
  Bytes json;
  if (header->bodyEncrypted()) {
    // A reply that does not open under this attempt's "aes" answers an earlier one.
    if (body.size() < kMinimumSealed) return {};
    Result<Bytes> opened = DataSymmetricKeyUtil::open(aes_, body);
    if (!opened) return {};
    json = std::move(*opened);
  } else {
    // Nothing authenticates the header bit, and the relay's signature does not cover the
    // header key: a replayed plain hello would let an on-path attacker choose that key
    // and read the exit hello with the token. A relay always can seal under our "aes".
    return fail(entryError("the entry relay's hello came unsealed: refused"));
  }
  Result<ServerHelloData> hello = ServerHelloData::decode(json);
  if (!hello) return fail(entryError("entry relay server hello does not decode: " + hello.error().message()));
  // The reply opened under this attempt's key, so from here every failed check ends the handshake
  // instead of dropping the datagram.
  if (hello->replyCode != ServerHelloReplyCode::REPLY_CODE_SUCCESS) {
    return fail(entryError("handshake failed with reply: " + hello->describe()));
  }
  const std::optional<Bytes> signedData = hello->signedData();
  // The signature must verify under the entry relay's configured public key, which start()
  // required.
  if (!hello->signature || !signedData || !config_.connector.publicKey->verifySha256(*signedData, *hello->signature)) {
    return fail(entryError("entry relay public key validation failed"));
  }
  if (!hello->publicKey || !hello->random) return fail(entryError("entry relay server hello without key or random"));
  // ECDH between this attempt's private key and the relay's public key, mixed with both randoms;
  // the encryption keys it yields are replaced just below.
  Result<VelunSessionKey> key =
      ECDHKeyUtil::generateVelunSessionKey(privateKey_, *hello->publicKey, *hello->random, clientRandom_);
  if (!key) return fail(entryError("velunSessionKey generation error: " + key.error().message()));
  if (!hello->aesForVelunHeader || hello->aesForVelunHeader->size() != kAesKeyLength) {
    return fail(entryError("entry relay server hello without its 16-byte key"));
  }
  // From here on the entry relay's own key protects both directions.
  key->clientWriteEncryptionKey = *hello->aesForVelunHeader;
  key->serverWriteEncryptionKey = *hello->aesForVelunHeader;
  velunSessionKey1_ = std::move(*key);
  // The length is kept so that receiveFragment can recognise a copy of this reply by its length
  // alone.
  entryReplyLength_ = reply.size();

  ConnectionError failure;
  // When makeExitRelayHello returns nothing, its reason is left in failure.
  exitHello_ = makeExitRelayHello(config_.connector, config_.clientToken, failure);
  if (!exitHello_) return fail(std::move(failure));
  return sendExitHello();
}

UdpHandshake::Step UdpHandshake::receiveFragment(ByteView fragment) {
  // Any datagram of exactly this length is treated as a repeat and dropped.
  if (fragment.size() == entryReplyLength_) return {};  // the entry relay's hello once more
  // This compares the raw received bytes, not the opened ones, and applies only while exactly one
  // fragment is held.
  if (fragments_.size() == 1 && fragment.back() == fragments_.front().back()) return {};  // the first fragment again
  // A fragment that does not open under this attempt's key belongs to an earlier one.
  if (fragment.size() < kMinimumSealed) return {};
  Result<Bytes> piece = DataSymmetricKeyUtil::open(velunSessionKey1_->serverWriteEncryptionKey, fragment);
  if (!piece) return {};
  // Removes the one byte the relay appends to each piece.
  if (!piece->empty()) piece->pop_back();
  fragments_.emplace_back(fragment.begin(), fragment.end());
  fragmentPieces_.push_back(std::move(*piece));
  // Two fragments make the whole exit hello; the first one only waits.
  if (fragments_.size() < 2) return {};
  return processExitServerHello();
}

UdpHandshake::Step UdpHandshake::processExitServerHello() {
  Bytes json;
  for (const Bytes& piece : fragmentPieces_) json.insert(json.end(), piece.begin(), piece.end());
  Result<ServerHelloData> hello = ServerHelloData::decode(json);
  if (!hello) {
    return fail({ConnectionError::Kind::ExitRelayError,
                 "exit relay server hello does not decode: " + hello.error().message()});
  }
  ConnectionError failure;
  // acceptExitServerHello checks the exit reply against the hello that was sent; when it returns
  // nothing, its reason is in failure.
  std::optional<ExitRelayOutcome> outcome = acceptExitServerHello(*hello, *exitHello_, true, failure);
  if (!outcome) return fail(std::move(failure));
  phase_ = Phase::finished;
  // The entry key moves into the result. Once finished, no path reads velunSessionKey1_ again.
  HandshakeResult result{std::move(*velunSessionKey1_), std::move(outcome->velunSessionKey2), outcome->clientId,
                         std::move(outcome->countryCode), outcome->enforceSwitchConnectionEveryFewMinutes};
  return Step{{}, std::move(result), std::nullopt};
}

}  // namespace velun

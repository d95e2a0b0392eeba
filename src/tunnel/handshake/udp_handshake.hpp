#pragma once
// The two-relay handshake over one UDP association, without I/O: datagrams in,
// datagrams to send and the outcome out.
//
//  #  direction        content
//  1  client -> entry  UDPHandshakeHeader(1, 0) | sealForPublicKey(entry RSA key, entry ClientHelloData, pad)
//  2  entry -> client  header | AES-GCM(aes, ServerHelloData) when header bit 0 is set, else plain JSON
//  3  client -> entry  AES-GCM(velunSessionKey1.clientWriteEncryptionKey, ExitRelayClientHelloData)
//  4  entry -> client  AES-GCM(velunSessionKey1.serverWriteEncryptionKey, first piece of the exit hello | 1 byte)
//  5  entry -> client  the same for the second piece
//
// Repeats are dropped: a datagram as long as message 2 (the entry relay's hello sent
// again), and a second fragment whose last byte equals the first fragment's.
//
// A lost datagram is made good by retry(), with fresh messages: while message 2 is
// awaited, a new message 1 (new keys, new "aes", so that a late reply to an earlier
// one cannot be mistaken for the answer); while the fragments are awaited, message 3
// under a new nonce, and every third time a new message 1 (the fragments may be what
// was lost, and the relay answers message 3 only once). Replies that do not open under
// the current keys are late answers to earlier attempts and are ignored.
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/wipe.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/handshake_types.hpp"
#include "tunnel/handshake/exit_relay_exchange.hpp"
#include "tunnel/handshake/handshake_result.hpp"

namespace velun {

class UdpHandshake {
 public:
  struct Config {
    ClientTokenData clientToken;  // its uuid becomes installationId
    ConnectorData connector;
    std::string installationId;
    bool obfuscateVelunPacketHeader = false;
    std::string appVersion;
    const MtuSource* mtu = nullptr;  // for the padding of message 1
    VPNType vpnType = VPNType::twoVPNNodes;
  };

  struct Step {
    std::vector<Bytes> send;
    std::optional<HandshakeResult> result;
    std::optional<ConnectionError> failure;
  };

  enum class Phase { created, awaitingEntryReply, awaitingFragments, finished, failed };

  explicit UdpHandshake(Config config);
  UdpHandshake(const UdpHandshake&) = delete;
  UdpHandshake& operator=(const UdpHandshake&) = delete;
  // The "aes" and the private scalar end with the handshake.
  ~UdpHandshake() {
    wipe(aes_);
    wipe(privateKey_);
  }

  // Message 1, or the failure that keeps it from being sent.
  Step start();
  // One datagram from the entry relay.
  Step onDatagram(ByteView datagram);
  // Nothing arrived in time: what to send again (nothing once finished or failed).
  Step retry();

  Phase phase() const { return phase_; }

 private:
  Step fail(ConnectionError error);
  Step processEntryServerHello(ByteView reply);
  Step receiveFragment(ByteView fragment);
  Step processExitServerHello();
  Step sendEntryClientHello();
  Step sealEntryClientHello();
  Step sendExitHello();

  Config config_;
  Phase phase_ = Phase::created;
  Bytes aes_;
  Bytes privateKey_;
  Bytes clientRandom_;
  std::optional<VelunSessionKey> velunSessionKey1_;
  std::size_t entryReplyLength_ = 0;
  std::optional<ExitRelayHello> exitHello_;
  std::vector<Bytes> fragments_;       // as received
  std::vector<Bytes> fragmentPieces_;  // opened, without their last byte
  int fragmentRetries_ = 0;
};

}  // namespace velun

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
#include <optional>
#include <string>
#include <vector>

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

  // Message 1, or the failure that keeps it from being sent.
  Step start();
  // One datagram from the entry relay.
  Step onDatagram(ByteView datagram);

  Phase phase() const { return phase_; }

 private:
  Step fail(ConnectionError error);
  Step processEntryServerHello(ByteView reply);
  Step receiveFragment(ByteView fragment);
  Step processExitServerHello();

  Config config_;
  Phase phase_ = Phase::created;
  Bytes aes_;
  Bytes privateKey_;
  Bytes clientRandom_;
  std::optional<VelunSessionKey> velunSessionKey1_;
  std::size_t entryReplyLength_ = 0;
  std::optional<ExitRelayHello> exitHello_;
  std::vector<Bytes> fragments_;
};

}  // namespace velun

#pragma once
// The exit role, without I/O: link frames and tunnel packets in, link frames out. For
// each exit hello it answers a server hello with its certificate, a fresh key and a
// client id, and keeps the exit key block under that id for the client's data.
//
// Data: a dataToExit frame's body opens under the block's clientWriteEncryptionKey;
// its IPv4 packets go to the ExitTunnel. A packet read from the tunnel goes back to
// the client that last sent from its destination address, sealed by that client's
// ReplySealer, as a dataToClient frame. Every client gets a time-stamp packet at each
// timeStampInterval.
//
// Every client uses the same inner address, so the exit knows one client per inner
// address: the last one that sent from it. That is enough for a reference relay with
// one active client at a time; several clients at once need distinct inner addresses.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/records/certificate.hpp"
#include "core/records/country_region_hosts_data.hpp"
#include "core/records/server_hello_data.hpp"
#include "reference/relay/core/exit_tunnel.hpp"
#include "reference/relay/core/relay_clock.hpp"
#include "reference/relay/core/relay_faults.hpp"
#include "reference/relay/core/relay_link.hpp"
#include "reference/relay/core/relay_stats.hpp"
#include "reference/relay/core/reply_sealer.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference {

// Which entry relay a frame came from; the link adapter numbers its peers.
using LinkPeerId = std::uint32_t;

struct ExitIdentity {
  RsaPrivateKey signingKey;  // the key of certificate
  Certificate certificate;
  std::optional<Certificate> foreignCertificate;  // for ExitFaults::foreignCertificate
};

struct ExitConfig {
  std::string countryCode = "US";
  std::int64_t regionCode = 1;
  // "er" of the server hello; empty announces this relay's own location.
  std::vector<CountryRegionHostsData> exitRelays;
  bool enforceSwitchConnection = false;  // "esca"
  // Refuse hellos for another country or region (REPLY_CODE_SERVER_NOT_AVAILABLE_GIVEN_COUNTRY_REGION).
  bool checkLocation = true;
  std::size_t maxSessions = 1024;
  std::chrono::milliseconds idleLifetime{std::chrono::minutes(5)};
  // Every scrambleEvery-th reply to a client has its body scrambled: 0 none, 1 all.
  std::uint32_t scrambleEvery = 0;
  std::chrono::milliseconds timeStampInterval{std::chrono::seconds(1)};
  // Seconds since 1970 for the time stamps; the system clock when empty.
  std::function<double()> wallClock;
  // The clients' inner addresses; packets from other sources are not forwarded.
  std::uint32_t clientNetwork = 0x64400000;  // 100.64.0.0/10
  std::uint8_t clientPrefixLength = 10;
  ExitFaults faults;
};

struct ExitOutput {
  LinkPeerId peer = 0;
  Bytes frame;
};

class ExitRelay {
 public:
  ExitRelay(ExitIdentity identity, ExitConfig config);

  // Without a tunnel the clients' packets are counted and dropped.
  void setTunnel(ExitTunnel* tunnel) { tunnel_ = tunnel; }

  std::vector<ExitOutput> onLinkFrame(RelayTime now, LinkPeerId from, ByteView frame);
  // An IP packet read from the tunnel: the frame that takes it to its client, none
  // when no client has its destination address.
  std::optional<ExitOutput> onTunnelPacket(RelayTime now, ByteView packet);
  // Forgets idle clients; time stamps when due.
  std::vector<ExitOutput> onTimer(RelayTime now);
  std::optional<RelayTime> nextDeadline() const;

  const ExitCounters& counters() const { return counters_; }
  const ExitRecords& records() const { return records_; }
  std::size_t sessionCount() const { return sessions_.size(); }
  // The key block of a client, none when unknown.
  const VelunSessionKey* keyBlockOf(std::int32_t clientId) const;

 private:
  struct Session {
    LinkPeerId peer = 0;
    std::uint32_t linkSessionId = 0;
    VelunSessionKey keyBlock;
    Bytes replyFrame;  // sent again for a repeated hello
    RelayTime expiresAt;
    AesGcm bodyOpener;   // clientWriteEncryptionKey
    ReplySealer sealer;  // serverWriteEncryptionKey
    std::optional<std::uint32_t> innerAddress;  // the source of its latest packet
  };
  using SessionMap = std::map<std::int32_t, Session>;
  using LinkKey = std::pair<LinkPeerId, std::uint32_t>;

  std::vector<ExitOutput> onExitHello(RelayTime now, LinkPeerId from, const LinkFrame& frame);
  void onData(RelayTime now, LinkPeerId from, const LinkFrameView& frame);
  void forwardToTunnel(std::int32_t clientId, Session& session, ByteView packet);
  std::optional<ExitOutput> seal(std::int32_t clientId, Session& session, PacketType type,
                                 std::span<const ByteView> items);
  std::vector<ExitOutput> sendTimeStamps();
  std::vector<ExitOutput> answer(LinkPeerId to, std::uint32_t linkSessionId, std::int32_t clientId,
                                 const ServerHelloData& hello);
  std::vector<ExitOutput> refuse(LinkPeerId to, std::uint32_t linkSessionId, ServerHelloReplyCode code);
  std::int32_t allocateClientId();
  void forget(SessionMap::iterator it);
  void record(ExitHandshake handshake);

  ExitIdentity identity_;
  ExitConfig config_;
  ExitTunnel* tunnel_ = nullptr;
  SessionMap sessions_;
  std::map<LinkKey, std::int32_t> byLink_;
  std::unordered_map<std::uint32_t, std::int32_t> clientByInnerAddress_;
  std::optional<RelayTime> nextTimeStampAt_;
  Bytes opened_;  // a client's packet while it is opened, reused
  std::int32_t nextClientId_;
  ExitCounters counters_;
  ExitRecords records_;
};

}  // namespace velun::reference

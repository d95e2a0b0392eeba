#pragma once
// The exit role, without I/O: link frames in, link frames out. For each exit hello it
// answers a server hello with its certificate, a fresh key and a client id, and keeps
// the exit key block under that id for the client's data.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/records/certificate.hpp"
#include "core/records/country_region_hosts_data.hpp"
#include "core/records/server_hello_data.hpp"
#include "reference/relay/core/relay_clock.hpp"
#include "reference/relay/core/relay_faults.hpp"
#include "reference/relay/core/relay_link.hpp"
#include "reference/relay/core/relay_stats.hpp"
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
  ExitFaults faults;
};

struct ExitOutput {
  LinkPeerId peer = 0;
  Bytes frame;
};

class ExitRelay {
 public:
  ExitRelay(ExitIdentity identity, ExitConfig config);

  std::vector<ExitOutput> onLinkFrame(RelayTime now, LinkPeerId from, ByteView frame);
  void onTimer(RelayTime now);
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
  };
  using LinkKey = std::pair<LinkPeerId, std::uint32_t>;

  std::vector<ExitOutput> onExitHello(RelayTime now, LinkPeerId from, const LinkFrame& frame);
  void onData(RelayTime now, LinkPeerId from, const LinkFrame& frame);
  std::vector<ExitOutput> answer(LinkPeerId to, std::uint32_t linkSessionId, std::int32_t clientId,
                                 const ServerHelloData& hello);
  std::vector<ExitOutput> refuse(LinkPeerId to, std::uint32_t linkSessionId, ServerHelloReplyCode code);
  std::int32_t allocateClientId();
  void forget(std::map<std::int32_t, Session>::iterator it);
  void record(ExitHandshake handshake);

  ExitIdentity identity_;
  ExitConfig config_;
  std::map<std::int32_t, Session> sessions_;
  std::map<LinkKey, std::int32_t> byLink_;
  std::int32_t nextClientId_;
  ExitCounters counters_;
  ExitRecords records_;
};

}  // namespace velun::reference

#pragma once
// The entry role, without I/O: datagrams, WebSocket events and link frames in, actions
// out; time comes in with every call and nextDeadline() says when to call onTimer.
//
// Over UDP, per client address:
//   message 1 (sealed client hello)  -> message 2 (entry server hello)    awaitingExitHello
//   message 3 (exit hello)           -> exitHello frame to the exit role   awaitingExitReply
//   exitServerHello frame            -> messages 4 and 5 (two fragments)   established
// Over the WebSocket the upgrade URL carries the token, the first text message is the
// exit hello, and the exit server hello goes back as one text message with "a" added.
// Established clients are known by the exit relay's client id; their data datagrams
// (sealed or obfuscated headers) go to the exit role as dataToExit frames.
//
// Data, once established:
//   client datagram, header opened (or unmasked)
//     data        -> dataToExit frame (the body stays sealed for the exit relay)
//     stats       -> body opened with the header key (plain when masked), read, counted
//     dummy       -> the stop signal: the client is forgotten, sessionClosed to the exit
//   dataToClient frame -> header sealed with the header key (or masked) for UDP clients;
//                         a binary message with a plain header for WebSocket clients
// A WSS client carries its data over a second WebSocket, "/velunvpn?sessionToken=ID",
// which belongs to the latest client whose handshake target carried the same ID.
#include <chrono>
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/obfuscator.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "reference/relay/core/relay_clock.hpp"
#include "reference/relay/core/relay_faults.hpp"
#include "reference/relay/core/relay_link.hpp"
#include "reference/relay/core/relay_stats.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference {

struct UdpPeer {
  std::string address;  // numeric text, as the adapter prints it
  std::uint16_t port = 0;
  auto operator<=>(const UdpPeer&) const = default;
};

using WssConnectionId = std::uint64_t;

struct SendDatagram {
  UdpPeer to;
  Bytes bytes;
};
struct SendLinkFrame {
  Bytes frame;
};
struct SendWssText {
  WssConnectionId connection = 0;
  std::string text;
};
struct SendWssBinary {
  WssConnectionId connection = 0;
  Bytes bytes;
};
struct CloseWss {
  WssConnectionId connection = 0;
};
using EntryAction = std::variant<SendDatagram, SendLinkFrame, SendWssText, SendWssBinary, CloseWss>;
using EntryActions = std::vector<EntryAction>;

struct EntryConfig {
  std::size_t maxSessions = 1024;
  // An unfinished handshake is forgotten after this; an established client after
  // idleLifetime without traffic.
  std::chrono::milliseconds handshakeLifetime{std::chrono::seconds(15)};
  std::chrono::milliseconds idleLifetime{std::chrono::minutes(5)};
  // The entry server hello is repeated when message 3 arrives, or after this delay
  // when it does not (EntryFaults::resendDuplicates).
  std::chrono::milliseconds serverHelloResendDelay{200};
  // The exit hello is repeated on the link at this interval; without an answer by
  // linkTimeout the client gets REPLY_CODE_HANDSHAKE_WITH_SERVER_FAILED.
  std::chrono::milliseconds linkRetryInterval{std::chrono::seconds(1)};
  std::chrono::milliseconds linkTimeout{std::chrono::seconds(3)};
  EntryFaults faults;
};

class EntryRelay {
 public:
  // key: the entry relay's RSA key, whose public half the connector carries.
  EntryRelay(RsaPrivateKey key, EntryConfig config);

  EntryActions onDatagram(RelayTime now, const UdpPeer& from, ByteView datagram);

  // Whether an upgrade request for this target is accepted.
  static bool acceptsWssTarget(std::string_view target);
  EntryActions onWssOpen(RelayTime now, WssConnectionId connection, std::string_view target);
  EntryActions onWssText(RelayTime now, WssConnectionId connection, std::string_view text);
  EntryActions onWssBinary(RelayTime now, WssConnectionId connection, ByteView data);
  EntryActions onWssClosed(RelayTime now, WssConnectionId connection);

  EntryActions onLinkFrame(RelayTime now, ByteView frame);
  EntryActions onTimer(RelayTime now);
  std::optional<RelayTime> nextDeadline() const;

  const EntryCounters& counters() const { return counters_; }
  const EntryRecords& records() const { return records_; }
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  enum class Stage { awaitingExitHello, awaitingExitReply, established };

  struct Session {
    std::uint32_t linkId = 0;
    EntryTransport transport = EntryTransport::udp;
    Stage stage = Stage::awaitingExitHello;
    std::optional<UdpPeer> peer;
    std::optional<WssConnectionId> wss;
    Bytes clientKey;  // "a" of the client hello: message 2 is sealed under it
    Bytes headerKey;  // aesForVelunHeader: everything after message 2, both ways
    std::optional<AesGcm> headerCipher;  // headerKey, prepared for the data path
    VelunSessionKey entryKey{std::nullopt, std::nullopt, {}, {}, std::nullopt, std::nullopt};
    // Known from the UDP hello; for WebSocket clients from their first datagram.
    std::optional<bool> obfuscatedHeaders;
    std::string wssSessionToken;               // of the handshake's target
    std::optional<WssConnectionId> replyWss;   // where WebSocket data goes back
    bool lastDataOverWss = false;
    std::uint64_t establishedOrder = 0;  // larger: established later
    Bytes serverHello;                      // message 2, kept for its repeat
    std::optional<RelayTime> serverHelloResendAt;
    std::string exitHelloJson;
    Bytes linkHello;
    RelayTime linkRetryAt{};
    RelayTime linkGiveUpAt{};
    std::int32_t clientId = 0;
    RelayTime expiresAt{};
  };
  using SessionMap = std::map<std::uint32_t, Session>;

  // A data WebSocket and the client it carries, once known.
  struct WssDataConnection {
    std::string sessionToken;
    std::optional<std::uint32_t> linkId;
  };

  std::optional<EntryActions> tryClientHello(RelayTime now, const UdpPeer& from, ByteView datagram);
  std::optional<EntryActions> tryExitHelloDatagram(RelayTime now, Session& session, ByteView datagram);
  // The datagram in a link frame buffer with its header opened in place, when it is
  // this client's; learns how the client protects its headers.
  std::optional<Bytes> openClientPacket(Session& session, ByteView datagram);
  void onClientPacket(RelayTime now, SessionMap::iterator it, Bytes frame, EntryActions& out);
  void readStatsReport(Session& session, MutableByteView packet);
  void forwardWssPacket(RelayTime now, Session& session, WssConnectionId connection, ByteView data, EntryActions& out);
  Session* wssDataSession(WssConnectionId connection, WssDataConnection& data, std::optional<std::int32_t> clientId);
  void deliverToClient(const LinkFrameView& frame, EntryActions& out);
  EntryActions forwardExitHello(RelayTime now, Session& session, std::string json);
  EntryActions deliverExitServerHello(RelayTime now, SessionMap::iterator it, const LinkFrame& frame);
  // The exit server hello as this client's transport carries it; the text the client
  // receives, none when nothing could be sent.
  std::optional<std::string> sendExitServerHello(Session& session, ByteView json, bool withFaults,
                                                 EntryActions& out);
  void sendServerHelloRepeat(Session& session, EntryActions& out);
  void giveUpOnExit(SessionMap::iterator it, EntryActions& out);

  Session* newSession(RelayTime now, EntryTransport transport);
  std::uint32_t allocateLinkId();
  // Established clients are forgotten by the exit role too, unless it told us first.
  void forget(SessionMap::iterator it, EntryActions& out, bool tellExit = true);
  void record(EntryHandshake handshake);
  // Whether this datagram is the one that the dropOnce fault loses.
  bool dropNow(const EntryFaults& faults, EntryFaults::Drop what);

  RsaPrivateKey key_;
  std::optional<Obfuscator> obfuscator_;
  EntryConfig config_;
  SessionMap sessions_;
  std::map<UdpPeer, std::uint32_t> byPeer_;
  std::map<WssConnectionId, std::uint32_t> byWss_;
  std::map<WssConnectionId, WssDataConnection> wssData_;
  std::uint64_t establishedCount_ = 0;
  std::uint32_t nextLinkId_;
  EntryCounters counters_;
  EntryRecords records_;
  bool droppedOnce_ = false;
};

}  // namespace velun::reference

#pragma once
// What the relay cores saw and did, for tests and the operator's log.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/crypto/velun_session_key.hpp"
#include "core/records/client_hello_data.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"
#include "core/records/server_hello_reply_code.hpp"
#include "reference/relay/core/stats_report.hpp"

namespace velun::reference {

enum class EntryTransport { udp, wss };

struct EntryCounters {
  std::uint64_t datagramsReceived = 0;
  std::uint64_t malformedDatagrams = 0;
  std::uint64_t clientHellos = 0;          // message 1 opened and decoded
  std::uint64_t rejectedClientHellos = 0;  // decoded but refused with a reply code
  std::uint64_t entryServerHellosSent = 0;
  std::uint64_t entryServerHelloResends = 0;
  std::uint64_t exitHellos = 0;  // over UDP and WebSocket
  std::uint64_t exitServerHellosSent = 0;
  std::uint64_t fragmentResends = 0;
  std::uint64_t droppedByFault = 0;
  std::uint64_t wssConnections = 0;
  std::uint64_t wssTextsIgnored = 0;
  std::uint64_t linkRetries = 0;
  std::uint64_t linkTimeouts = 0;
  std::uint64_t sessionsRefused = 0;  // the session cap was reached
  std::uint64_t sessionsExpired = 0;
  std::uint64_t dataPacketsToExit = 0;
  std::uint64_t dataPacketsToClient = 0;
  std::uint64_t repliesUndeliverable = 0;  // no transport to the client, or too short to protect
  std::uint64_t statsReports = 0;
  std::uint64_t malformedStatsReports = 0;
  std::uint64_t stopSignals = 0;
  std::uint64_t droppedClientPackets = 0;  // header opened, but a type the relay does not take
  std::uint64_t wssDataConnections = 0;
  std::uint64_t clientsMoved = 0;  // an established client's datagrams came from a new address
  std::uint64_t malformedLinkFrames = 0;
};

struct EntryHandshake {
  std::uint32_t linkSessionId = 0;
  EntryTransport transport = EntryTransport::udp;
  std::int32_t clientId = 0;  // the exit relay's id for the client
  // The entry key block as the client must hold it: over UDP the derived block with
  // both encryption keys replaced by aesForVelunHeader, over the WebSocket only them.
  VelunSessionKey entryKey{std::nullopt, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  ServerHelloReplyCode exitReplyCode = ServerHelloReplyCode::REPLY_CODE_SUCCESS;
  std::string exitHelloJson;
  std::string exitServerHelloJson;  // as the client received it (over the WebSocket with "a")
};

struct ClientStatsReport {
  std::int32_t clientId = 0;
  StatsReport report;
};

struct EntryRecords {
  static constexpr std::size_t KEPT_HANDSHAKES = 32;
  std::optional<ClientHelloData> lastClientHello;
  std::optional<ClientStatsReport> lastStatsReport;
  std::optional<std::string> lastWssTarget;
  std::optional<std::string> lastExitHelloJson;
  std::deque<EntryHandshake> handshakes;  // the latest last
  std::uint64_t revision = 0;             // grows with every change above
};

struct ExitCounters {
  std::uint64_t exitHellos = 0;
  std::uint64_t rejectedExitHellos = 0;
  std::uint64_t duplicateExitHellos = 0;
  std::uint64_t serverHellosSent = 0;
  std::uint64_t sessionsRefused = 0;
  std::uint64_t sessionsExpired = 0;
  std::uint64_t dataPacketsReceived = 0;
  std::uint64_t dataPacketsOpened = 0;   // bodies that opened under the exit key block
  std::uint64_t dataPacketsDropped = 0;  // opened, but no IPv4 packet in a data packet
  std::uint64_t foreignSources = 0;      // IPv4 packets from outside the clients' network
  std::uint64_t packetsToTunnel = 0;
  std::uint64_t tunnelWriteFailures = 0;
  std::uint64_t packetsFromTunnel = 0;
  std::uint64_t packetsWithoutClient = 0;  // from the tunnel to an address no client has
  std::uint64_t repliesSent = 0;           // data and time stamps
  std::uint64_t scrambledReplies = 0;
  std::uint64_t timeStampsSent = 0;
  std::uint64_t repliesDropped = 0;  // too long for a tunnel packet, or out of packet numbers
  std::uint64_t malformedLinkFrames = 0;
};

struct ExitHandshake {
  std::int32_t clientId = 0;
  VelunSessionKey exitKey{std::nullopt, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  ServerHelloReplyCode replyCode = ServerHelloReplyCode::REPLY_CODE_SUCCESS;
  std::string serverHelloJson;
};

struct ExitRecords {
  static constexpr std::size_t KEPT_HANDSHAKES = 32;
  std::optional<ExitRelayClientHelloData> lastExitHello;
  std::deque<ExitHandshake> handshakes;
  std::uint64_t revision = 0;
};

}  // namespace velun::reference

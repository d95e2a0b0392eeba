#pragma once
// The tunnel's packet path without I/O: IP packets in, datagrams out, and back.
// Everything works in place on the caller's buffers; nothing is allocated per
// packet. One DataPath belongs to one event loop.
//
// Sending (UDP, WSS_UDP): header sealed with velunSessionKey1 (or masked by the
// obfuscator), body with velunSessionKey2. Over the WebSocket (WSS) the header
// travels plain inside TLS. Receiving reverses it; UDP datagrams are counted for the
// statistics report that goes back to the entry relay about once a second (repeats
// included), and only a packet number not delivered before passes on: repeats and
// numbers older than the replay window never reach the TUN.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/bytes.hpp"
#include "core/base/log_limiter.hpp"
#include "core/base/result.hpp"
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/atomic_integer.hpp"
#include "core/crypto/obfuscator.hpp"
#include "core/crypto/packet_codec.hpp"
#include "core/crypto/replay_window.hpp"
#include "core/crypto/velun_packet_data.hpp"
#include "core/crypto/velun_session_key.hpp"
#include "core/stats/packet_stats_counter.hpp"

namespace velun::tunnel {

struct DataPathConfig {
  VelunSessionKey velunSessionKey1{std::nullopt, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  VelunSessionKey velunSessionKey2{std::nullopt, std::nullopt, {}, {}, std::nullopt, std::nullopt};
  std::int32_t clientId = 0;
  bool obfuscateVelunPacketHeader = false;
  std::optional<Obfuscator> obfuscator;
  PacketStatsCounter::Clock clock = std::chrono::steady_clock::now;
  // Seconds since 1970, for the relay's time stamps.
  std::function<double()> wallClock;
  // Numbers the packets; the process-wide counter when none is given.
  std::shared_ptr<AtomicInteger> counter;
};

class DataPath {
 public:
  // Where an outbound IP packet must lie in the send buffer: it is sealed in place.
  static constexpr std::size_t PAYLOAD_OFFSET = PacketSealer::FIRST_ITEM_OFFSET;
  static constexpr std::size_t MIN_IP_PACKET = 21;
  static constexpr std::size_t MIN_SEALED_DATAGRAM = 44;

  static Result<DataPath> create(DataPathConfig config);

  // The IP packet lies at buffer[PAYLOAD_OFFSET, +length). Returns the length of the
  // datagram now at buffer[0..), or none when the packet is dropped.
  std::optional<std::size_t> sealForUdp(MutableByteView buffer, std::size_t length);
  std::optional<std::size_t> sealForWebSocket(MutableByteView buffer, std::size_t length);

  struct Received {
    PayloadItems packets;                 // IP packets to write to the TUN (views into the datagram)
    std::optional<Bytes> statsDatagram;   // a statistics report to send to the relay
    bool authentic = false;               // it opened under the relays' keys: they are alive
    bool timeStamp = false;               // it was one of the relays' time stamps
  };
  // A datagram from the entry relay, opened in place.
  Received openUdp(MutableByteView datagram);
  // A binary WebSocket message, opened in place.
  Received openWebSocket(MutableByteView message);

  // A statistics report out of turn: after a transport rebuild it tells the entry relay
  // the client's new address even while nothing else is sent.
  std::optional<Bytes> statsReportNow() { return statsReport(); }

  // The stop signal: a dummy packet of 128-191 random bytes under the entry key.
  std::optional<Bytes> stopSignal();

  std::int32_t ping() const { return stats_.ping; }
  // Every packet number has been used: nothing more can be sent under these keys.
  bool counterExhausted() const { return counterExhausted_; }
  const PacketStatsCounter& stats() const { return stats_; }

 private:
  DataPath(DataPathConfig config, PacketSealer udpSealer, PacketSealer webSocketSealer, PacketSealer statsSealer,
           PacketSealer stopSealer, AesGcm entryOpener, AesGcm exitOpener);
  std::optional<std::size_t> seal(PacketSealer& sealer, bool obfuscate, MutableByteView buffer, std::size_t length);
  std::array<std::uint8_t, 32> header(PacketType type) const;
  AtomicInteger& counter();
  void noteSealFailure(std::error_code error);
  Received dispatch(MutableByteView packet);
  std::optional<Bytes> sealControl(PacketSealer& sealer, PacketType type, std::span<const ByteView> items);
  std::optional<Bytes> statsReport();

  DataPathConfig config_;
  PacketSealer udpSealer_;
  PacketSealer webSocketSealer_;
  PacketSealer statsSealer_;  // the entry key on header and body; no key when obfuscating
  PacketSealer stopSealer_;   // the entry key on the header only; no key when obfuscating
  AesGcm entryOpener_;
  AesGcm exitOpener_;
  PacketStatsCounter stats_;
  ReplayWindow replay_;
  // Anyone who can send us a datagram can trigger these: one line per cause and interval.
  LogLimiter headerFailures_;
  LogLimiter bodyFailures_;
  LogLimiter replays_;
  bool counterExhausted_ = false;
};

}  // namespace velun::tunnel

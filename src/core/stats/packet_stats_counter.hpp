#pragma once
// Counts the datagrams that arrive from the relay and, once an interval has passed,
// turns them into two reports: this interval's figures and the figures since the
// counter was made. Used from the receive path only (one strand); no lock.
//
// Sums saturate at the limits of 64 bits instead of overflowing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/stats/packet_id_set.hpp"
#include "core/stats/packet_stats_data.hpp"

namespace velun {

class PacketStatsCounter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::duration<double> PACKET_SEND_TIME_INTERVAL{1.0};
  static constexpr std::int64_t WINDOW_SIZE = 100;

  explicit PacketStatsCounter(Clock clock = std::chrono::steady_clock::now);

  // One received packet: its header's packet id and total-length field (may be negative).
  void record(std::int32_t packetId, std::int64_t length);

  // More than PACKET_SEND_TIME_INTERVAL since the interval began.
  bool reportDue() const;

  // [this interval as JSON, since creation as JSON]; then a new interval begins.
  std::vector<std::string> report();

  std::chrono::steady_clock::time_point lastTimeStamp() const { return lastTimeStamp_; }
  const PacketStatsData& packetStats() const { return packetStats_; }
  const PacketStatsData& globalPacketStats() const { return globalPacketStats_; }

  // Last delay measured from the relay's time stamps, in milliseconds.
  std::int32_t ping = 0;

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point lastTimeStamp_;
  PacketIdSet packetIds_;
  PacketStatsData packetStats_;
  PacketStatsData globalPacketStats_;
};

}  // namespace velun

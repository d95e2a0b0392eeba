/*
 * Counts packets for one statistics interval and for the whole session. A packet counts as a
 * duplicate when its id was already seen in the current interval. report fills the id range and
 * arrival window, encodes both records, then resets the interval record, the id set and the
 * timestamp. The global record keeps accumulating.
 */
#include "core/stats/packet_stats_counter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace velun {
namespace {

// Clamps at the int64 limits instead of wrapping; for example INT64_MAX plus 1 stays INT64_MAX.
void addSaturating(std::int64_t& sum, std::int64_t value) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(sum, value, &result)) {
    result = value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  sum = result;
}

void count(PacketStatsData& stats, std::int64_t length, bool duplicate) {
  addSaturating(stats.packets, 1);
  addSaturating(stats.bytes, length);
  if (duplicate) {
    addSaturating(stats.duplicatePackets, 1);
    addSaturating(stats.duplicateBytes, length);
  }
}

}  // namespace

PacketStatsCounter::PacketStatsCounter(Clock clock) : clock_(std::move(clock)), lastTimeStamp_(clock_()) {}

void PacketStatsCounter::record(std::int32_t packetId, std::int64_t length) {
  // The id set is emptied by report, so duplicates are detected only within one interval.
  const bool duplicate = !packetIds_.insert(packetId);
  count(packetStats_, length, duplicate);
  count(globalPacketStats_, length, duplicate);
}

bool PacketStatsCounter::reportDue() const { return clock_() - lastTimeStamp_ > PACKET_SEND_TIME_INTERVAL; }

std::vector<std::string> PacketStatsCounter::report() {
  // -1 marks both ends of the range when no packet arrived in the interval.
  std::int32_t min = -1;
  std::int32_t max = -1;
  if (!packetIds_.empty()) {
    min = packetIds_.min();
    max = packetIds_.max();
  }
  packetStats_.minPacketId = min;
  packetStats_.maxPacketId = max;
  // The global record always reports its range as starting at 0 and ending at this interval's
  // largest id.
  globalPacketStats_.minPacketId = 0;
  globalPacketStats_.maxPacketId = max;
  packetStats_.ping = ping;

  // Arrivals of the last ids up to the largest, at most WINDOW_SIZE of them; computed
  // in 64 bits so that ids near the 32-bit limits cannot overflow.
  const std::int64_t start = std::max(std::int64_t{max} - (WINDOW_SIZE - 1), std::int64_t{min});
  packetStats_.window.clear();
  for (std::int64_t id = start; id <= max; ++id) {
    packetStats_.window.push_back(packetIds_.contains(static_cast<std::int32_t>(id)));
  }

  std::vector<std::string> reports{packetStats_.encode(), globalPacketStats_.encode()};
  // Only the interval record is reset; the global record carries over into the next report.
  packetStats_ = PacketStatsData{};
  lastTimeStamp_ = clock_();
  packetIds_.clear();
  return reports;
}

}  // namespace velun

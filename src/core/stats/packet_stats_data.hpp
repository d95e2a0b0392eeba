#pragma once
// The figures of one statistics interval, sent to the entry relay as JSON:
//   {"v":version,"b":bytes,"ps":packets,"db":duplicateBytes,"dp":duplicatePackets,
//    "mi":minPacketId,"ma":maxPacketId,"w":[arrival of the last ids],"p":ping}
#include <cstdint>
#include <string>
#include <vector>

namespace velun {

struct PacketStatsData {
  std::int64_t version = 1;
  std::int64_t bytes = 0;
  std::int64_t packets = 0;
  std::int64_t duplicateBytes = 0;
  std::int64_t duplicatePackets = 0;
  std::int32_t minPacketId = 0;
  std::int32_t maxPacketId = 0;
  std::vector<bool> window;
  std::int32_t ping = 0;

  std::string encode() const;

  bool operator==(const PacketStatsData&) const = default;
};

}  // namespace velun

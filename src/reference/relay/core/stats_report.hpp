#pragma once
// The statistics report a client sends to its entry relay about once a second: a
// stats packet whose two items are JSON records, the figures of the interval that
// just ended and the totals since the client's tunnel started.
//
//   {"v":1,"b":bytes,"ps":packets,"db":duplicateBytes,"dp":duplicatePackets,
//    "mi":minPacketId,"ma":maxPacketId,"w":[arrival of the last ids],"p":ping}
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/stats/packet_stats_data.hpp"

namespace velun::reference {

struct StatsReport {
  PacketStatsData interval;
  PacketStatsData total;

  bool operator==(const StatsReport&) const = default;
};

// openedPacket: the header region and the plain body. Every key must be present with
// its type; the arrival window holds at most 100 entries.
Result<StatsReport> decodeStatsReport(ByteView openedPacket);

// One record's JSON text.
Result<PacketStatsData> decodeStatsRecord(ByteView json);

}  // namespace velun::reference

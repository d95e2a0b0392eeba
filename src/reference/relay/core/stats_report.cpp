/*
 * Decodes a client's statistics packet. decodeStatsReport checks the packet type and that exactly
 * two items are present, then decodeStatsRecord parses each item as a JSON object into a
 * PacketStatsData: first the interval, then the totals.
 */
#include "reference/relay/core/stats_report.hpp"

#include "core/crypto/velun_packet_data.hpp"
#include "core/records/json_reader.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

constexpr std::size_t MAX_WINDOW = 100;

}  // namespace

Result<PacketStatsData> decodeStatsRecord(ByteView json) {
  const std::optional<Json> parsed = parseJson(json);
  if (!parsed || !parsed->is_object()) return RelayErrc::statsReportMalformed;
  PacketStatsData record;
  FieldReader reader(*parsed);
  // The reader records failures instead of returning; they are checked once, after every key has
  // been read.
  reader.required("v", record.version);
  reader.required("b", record.bytes);
  reader.required("ps", record.packets);
  reader.required("db", record.duplicateBytes);
  reader.required("dp", record.duplicatePackets);
  reader.required("mi", record.minPacketId);
  reader.required("ma", record.maxPacketId);
  const Json* window = reader.requiredValue("w");
  reader.required("p", record.ping);
  // Rejects any missing or mistyped key, and an arrival window that is absent, not an array, or
  // longer than 100 entries.
  if (reader.failed() || window == nullptr || !window->is_array() || window->size() > MAX_WINDOW) {
    return RelayErrc::statsReportMalformed;
  }
  for (const Json& arrived : *window) {
    // A single non-boolean entry rejects the whole record.
    if (!arrived.is_boolean()) return RelayErrc::statsReportMalformed;
    record.window.push_back(arrived.get<bool>());
  }
  return record;
}

Result<StatsReport> decodeStatsReport(ByteView openedPacket) {
  if (packet_layout::typeOf(openedPacket) != PacketType::stats) return RelayErrc::statsReportMalformed;
  const PayloadItems items = packet_layout::payloadItems(openedPacket);
  if (items.count != 2) return RelayErrc::statsReportMalformed;
  Result<PacketStatsData> interval = decodeStatsRecord(items.items[0]);
  if (!interval) return interval.error();
  Result<PacketStatsData> total = decodeStatsRecord(items.items[1]);
  if (!total) return total.error();
  return StatsReport{std::move(*interval), std::move(*total)};
}

}  // namespace velun::reference

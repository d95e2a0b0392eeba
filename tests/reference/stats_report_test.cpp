// The statistics report as the entry relay reads it.
#include <gtest/gtest.h>

#include "core/crypto/data_symmetric_key_util.hpp"
#include "reference/relay/core/stats_report.hpp"

namespace velun::reference {
namespace {

// Builds stats packets with the project's encryptor, without header or body keys, and feeds them
// to decodeStatsReport. A packet is accepted only as exactly two JSON records, interval then
// total, in a stats-type packet. Every key must be present, of the right type, with ids within 32
// bits and a window no longer than the limit. The type parameter lets a case build an otherwise
// identical packet of another type.
Bytes statsPacket(const std::vector<std::string>& records, PacketType type = PacketType::stats) {
  VelunPacketData packet = VelunPacketData::outbound(type);
  std::vector<Bytes> items;
  for (const std::string& record : records) items.push_back(toBytes(record));
  return DataSymmetricKeyUtil::encryptPacket(std::nullopt, std::nullopt, packet, items).value();
}

TEST(StatsReport, ReadsWhatTheClientWrites) {
  PacketStatsData interval;
  interval.bytes = 3000;
  interval.packets = 3;
  interval.duplicateBytes = 1000;
  interval.duplicatePackets = 1;
  interval.minPacketId = 5;
  interval.maxPacketId = 7;
  interval.window = {true, false, true};
  interval.ping = -12;
  PacketStatsData total = interval;
  total.minPacketId = 0;
  total.window.clear();
  total.ping = 0;
  // The decoded records must equal the originals field for field, including a negative ping and an
  // empty window.
  const StatsReport report = decodeStatsReport(statsPacket({interval.encode(), total.encode()})).value();
  EXPECT_EQ(report.interval, interval);
  EXPECT_EQ(report.total, total);
}

TEST(StatsReport, RefusesAnythingElse) {
  const std::string good = PacketStatsData{}.encode();
  // A window of 101 true entries, which the decoder must refuse.
  std::string longWindow = R"({"v":1,"b":0,"ps":0,"db":0,"dp":0,"mi":0,"ma":0,"w":[)";
  for (int i = 0; i < 101; ++i) longWindow += i == 0 ? "true" : ",true";
  longWindow += R"(],"p":0})";
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"one record", statsPacket({good})},
      {"three records", statsPacket({good, good, good})},
      {"not a stats packet", statsPacket({good, good}, PacketType::data)},
      {"not JSON", statsPacket({good, "{"})},
      {"not an object", statsPacket({good, "[1]"})},
      {"a key missing", statsPacket({good, R"({"v":1,"b":0})"})},
      {"a key of another type", statsPacket({good, R"({"v":1,"b":"0","ps":0,"db":0,"dp":0,"mi":0,"ma":0,"w":[],"p":0})"})},
      {"an id beyond 32 bits", statsPacket({good, R"({"v":1,"b":0,"ps":0,"db":0,"dp":0,"mi":4294967296,"ma":0,"w":[],"p":0})"})},
      {"a window entry that is no bool", statsPacket({good, R"({"v":1,"b":0,"ps":0,"db":0,"dp":0,"mi":0,"ma":0,"w":[1],"p":0})"})},
      {"a window of 101 entries", statsPacket({good, longWindow})},
      {"too short", Bytes(20)},
  };
  // Each case's name is printed when it is wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(decodeStatsReport(c.packet).ok()) << c.name;
}

}  // namespace
}  // namespace velun::reference

/*
 * Turns one interval's figures into a compact JSON object with short keys, so that it can be sent
 * to the entry relay.
 */
#include "core/stats/packet_stats_data.hpp"

#include <nlohmann/json.hpp>

namespace velun {

std::string PacketStatsData::encode() const {
  // ordered_json keeps insertion order, so the keys always come out as v, b, ps, db, dp, mi, ma,
  // w, p, and the bool window becomes a JSON array of true and false.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["v"] = version;
  json["b"] = bytes;
  json["ps"] = packets;
  json["db"] = duplicateBytes;
  json["dp"] = duplicatePackets;
  json["mi"] = minPacketId;
  json["ma"] = maxPacketId;
  json["w"] = window;
  json["p"] = ping;
  return json.dump();
}

}  // namespace velun

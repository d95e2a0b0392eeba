/*
 * Reads and writes the relay location record leniently. The first bad key stops the reading,
 * prints one line and returns what was read before it. toJson writes every key, with absent values
 * as null.
 */
#include "core/records/ip_geo_info_data.hpp"

#include "core/records/log_line.hpp"
#include "core/records/relay_address.hpp"

namespace velun {
IpGeoInfoData IpGeoInfoData::fromJson(const Json& json) {
  IpGeoInfoData info;
  FieldReader reader(json);
  reader.optional("i4", info.ip);
  reader.optional("i6", info.ipv6);
  reader.optional("l", info.location);
  reader.optional("p4", info.privateIp);
  reader.optional("p6", info.privateIpv6);
  reader.optional("cc", info.countryCode);
  std::int64_t regionCode = 0;
  // The temporaries keep regionCode and route absent when reading has stopped, here or at any
  // earlier key. They are not set to 0.
  reader.required("rc", regionCode);
  if (!reader.failed()) info.regionCode = regionCode;
  std::int64_t route = 0;
  reader.required("rt", route);
  if (!reader.failed()) info.route = route;
  // Only one line is printed however the record is broken, since reading stops at the first
  // failure.
  if (reader.failed()) printLine(FAILURE_LINE);
  return info;
}

IpGeoInfoData IpGeoInfoData::decode(std::string_view text) {
  const std::optional<Json> json = parseJson(text);
  // Text that is not JSON becomes a null value. FieldReader rejects it as not an object, so the
  // caller gets a default record and the failure line.
  return fromJson(json ? *json : Json());
}

OrderedJson IpGeoInfoData::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["i4"] = orNull(ip);
  json["i6"] = orNull(ipv6);
  json["l"] = orNull(location);
  json["p4"] = orNull(privateIp);
  json["p6"] = orNull(privateIpv6);
  json["cc"] = orNull(countryCode);
  json["rc"] = orNull(regionCode);
  json["rt"] = orNull(route);
  return json;
}

std::string IpGeoInfoData::encode() const { return dumpJson(toJson()); }

std::optional<std::string> IpGeoInfoData::relayAddress() const {
  if (!ip) return std::nullopt;
  // The qualified name calls the free function from relay_address, not this member.
  return velun::relayAddress(*ip);
}

}  // namespace velun

/*
 * Builds exit-relay locations and converts them to and from four JSON keys. Each constructed
 * instance, including the one that fromJson fills, draws a new random id. fromJson never fails: on
 * a bad key it prints FAILURE_LINE and returns the location as read so far. sameLocation compares
 * only the fields that appear in JSON.
 */
#include "core/records/country_region_hosts_data.hpp"

#include <utility>

#include "core/records/log_line.hpp"
#include "core/records/random_uuid.hpp"

namespace velun {

// The id comes from randomUuidString, so two default instances differ in id though equal in
// location.
CountryRegionHostsData::CountryRegionHostsData() : id(randomUuidString()) {}

CountryRegionHostsData::CountryRegionHostsData(std::string countryCode_, std::int64_t regionCode_)
    : countryCode(std::move(countryCode_)), regionCode(regionCode_), id(randomUuidString()) {}

CountryRegionHostsData CountryRegionHostsData::fromJson(const Json& json) {
  CountryRegionHostsData hosts;
  FieldReader reader(json);
  reader.required("cc", hosts.countryCode);
  // "l" may be absent; an absent location is written back as null.
  reader.optional("l", hosts.location);
  reader.required("rc", hosts.regionCode);
  reader.required("rt", hosts.route);
  if (reader.failed()) printLine(FAILURE_LINE);
  return hosts;
}

CountryRegionHostsData CountryRegionHostsData::decode(std::string_view text) {
  const std::optional<Json> json = parseJson(text);
  return fromJson(json ? *json : Json());
}

OrderedJson CountryRegionHostsData::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["cc"] = countryCode;
  json["l"] = orNull(location);
  json["rc"] = regionCode;
  json["rt"] = route;
  return json;
}

std::string CountryRegionHostsData::encode() const { return dumpJson(toJson()); }

// Compares exactly the four JSON fields, so a decoded copy matches its source although its id
// differs.
bool CountryRegionHostsData::sameLocation(const CountryRegionHostsData& other) const {
  return countryCode == other.countryCode && location == other.location && regionCode == other.regionCode &&
         route == other.route;
}

}  // namespace velun

#pragma once
// One exit relay location: the country and region code name the exit relay the
// client asks the entry relay for; route is a class the app labels for the user.
//
// {"cc":countryCode,"l":location|null,"rc":regionCode,"rt":route}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/json_reader.hpp"

namespace velun {

struct CountryRegionHostsData {
  std::string countryCode = "UN";
  std::optional<std::string> location;
  std::int64_t regionCode = 0;
  std::int64_t route = 0;
  // Identifies this instance in lists the app shows; never read or written as JSON.
  std::string id;

  CountryRegionHostsData();
  CountryRegionHostsData(std::string countryCode, std::int64_t regionCode);

  static constexpr std::string_view FAILURE_LINE = "parsing CountryRegionHostsData Error.";

  // Never fails; see ClientTokenData::fromJson. Every decoding gets a fresh id.
  static CountryRegionHostsData fromJson(const Json& json);
  static CountryRegionHostsData decode(std::string_view text);

  OrderedJson toJson() const;
  std::string encode() const;

  // Equal locations; the instance id is not compared.
  bool sameLocation(const CountryRegionHostsData& other) const;
};

}  // namespace velun

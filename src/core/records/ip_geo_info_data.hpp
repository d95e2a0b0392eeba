#pragma once
// Where a relay is. "i4" and "p4" hold scrambled IPv4 addresses; relayAddress()
// gives the address the client connects to.
//
// {"i4","i6","l","p4","p6","cc": text|null, "rc","rt": integer|null}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/json_reader.hpp"

namespace velun {

struct IpGeoInfoData {
  std::optional<std::string> ip;
  std::optional<std::string> ipv6;
  std::optional<std::string> location;
  std::optional<std::string> privateIp;
  std::optional<std::string> privateIpv6;
  std::optional<std::string> countryCode;
  std::optional<std::int64_t> regionCode;
  std::optional<std::int64_t> route;

  static constexpr std::string_view FAILURE_LINE = "decode IpGeoInfo Error";

  // Never fails; see ClientTokenData::fromJson.
  static IpGeoInfoData fromJson(const Json& json);
  static IpGeoInfoData decode(std::string_view text);

  OrderedJson toJson() const;
  std::string encode() const;

  // The unscrambled address, none without an ip.
  std::optional<std::string> relayAddress() const;

  bool operator==(const IpGeoInfoData&) const = default;
};

}  // namespace velun

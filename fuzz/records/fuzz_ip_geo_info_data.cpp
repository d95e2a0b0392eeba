// Never-failing decoder of IpGeoInfoData: no input may crash it, and what it returns must
// survive its own encoding.
#include "core/records/ip_geo_info_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::lenientRoundTrip<velun::IpGeoInfoData>(velun::fuzz::asText(data, size));
  return 0;
}

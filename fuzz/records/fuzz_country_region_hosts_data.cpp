// Never-failing decoder of CountryRegionHostsData: no input may crash it, and what it returns must
// survive its own encoding.
#include "core/records/country_region_hosts_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::lenientRoundTrip<velun::CountryRegionHostsData>(velun::fuzz::asText(data, size));
  return 0;
}

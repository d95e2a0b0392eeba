#pragma once
// The compact exit relay list of a server hello: groups of three characters, two
// for the country code and one decimal digit for the region code. "US1DE2" is
// (US, 1), (DE, 2). Characters are Unicode code points.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/records/country_region_hosts_data.hpp"

namespace velun {

// Text that is empty or not a multiple of three characters long gives an empty
// list; a group whose third character is not a digit fails.
Result<std::vector<CountryRegionHostsData>> decodeExitRelayList(std::string_view text);

// Fails for a country code that is not two characters or a region code outside 0..9.
Result<std::string> encodeExitRelayList(const std::vector<CountryRegionHostsData>& relays);

}  // namespace velun

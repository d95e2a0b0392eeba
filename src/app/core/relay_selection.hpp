#pragma once
// Finding a relay or an exit location by what a person types or what velund reports:
// its number in the lists, its name, or its country code ("DE"); and the other way,
// the relay behind an address and the location behind "DE1" (country and region).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/country_region_hosts_data.hpp"

namespace velun::app {

enum class SelectionErrc { noSuchEntryRelay = 1, noSuchExitLocation };
std::error_code make_error_code(SelectionErrc e) noexcept;

// A number (position), a relay name (any case), or a country code (the first relay
// of that country).
Result<std::size_t> findEntryRelay(const std::vector<ConnectorData>& entries, std::string_view text);

// A number (position), a country code ("de": the first location there), a country
// with its region ("DE1", "DE-1"), or a location's name (any case).
Result<std::size_t> findExitLocation(const std::vector<CountryRegionHostsData>& exits, std::string_view text);

// The entry relay whose address is `address`; none when no relay has it.
const ConnectorData* relayAtAddress(const std::vector<ConnectorData>& entries, std::string_view address);

// "DE1" as velund reports an exit: the location with that country and region.
const CountryRegionHostsData* exitLocationNamed(const std::vector<CountryRegionHostsData>& exits,
                                                std::string_view reported);

// velund's status with its relay address and exit code put in words a person knows:
// "Demo entry (10.201.1.1)" and "DE, Frankfurt (DE1)"; unknown ones stay as they are.
nlohmann::json withRelayNames(nlohmann::json details, const std::vector<ConnectorData>& entries,
                              const std::vector<CountryRegionHostsData>& exits);

}  // namespace velun::app

template <>
struct std::is_error_code_enum<velun::app::SelectionErrc> : std::true_type {};

#pragma once
// Texts the connect page shows beside relays and locations. Country names come from
// the window toolkit's locale data; these are the texts of the app itself.
#include <optional>
#include <string_view>

#include "core/records/connector_data.hpp"
#include "core/records/country_region_hosts_data.hpp"

namespace velun::app {

inline constexpr std::string_view UNKNOWN_COUNTRY = "Unknow";
inline constexpr std::string_view PREMIUM = "premium";
inline constexpr std::string_view NOT_AVAILABLE = "Not available";

// Route 1 China Mobile, 2 China Unicom, 3 China Telcom; other routes have no text.
std::optional<std::string_view> routeText(std::int64_t route);

// Locations with an optimised route are the premium ones.
bool isPremium(const CountryRegionHostsData& location);

// The country code shown for an entry relay: its geolocation's, else "UN".
std::string_view countryCodeOf(const ConnectorData& relay);

}  // namespace velun::app

/*
 * Fixed lookups for the connect page: routes 1 to 3 have texts, a location is premium exactly when
 * its route has one, and a missing or empty country code falls back to "UN".
 */
#include "app/core/relay_labels.hpp"

namespace velun::app {

std::optional<std::string_view> routeText(std::int64_t route) {
  switch (route) {
    case 1: return "Optimized for China Mobile users";
    case 2: return "Optimized for China Unicom users";
    case 3: return "Optimized for China Telcom users";
    default: return std::nullopt;
  }
}

bool isPremium(const CountryRegionHostsData& location) { return routeText(location.route).has_value(); }

std::string_view countryCodeOf(const ConnectorData& relay) {
  if (relay.geoInfo && relay.geoInfo->countryCode && !relay.geoInfo->countryCode->empty()) {
    return *relay.geoInfo->countryCode;
  }
  return "UN";
}

}  // namespace velun::app

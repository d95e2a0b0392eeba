/*
 * Builds the connect page lists by value; a reply without entry relays gives an empty list.
 */
#include "app/core/relay_lists.hpp"

#include <algorithm>

namespace velun::app {

std::vector<ConnectorData> entryRelaysOf(const Reply0x02Data& reply) {
  return reply.entryRelays.value_or(std::vector<ConnectorData>{});
}

std::vector<CountryRegionHostsData> exitLocationsOf(const std::vector<ConnectorData>& entryRelays) {
  std::vector<CountryRegionHostsData> exits;
  for (const ConnectorData& relay : entryRelays) {
    if (!relay.servers) continue;
    for (const CountryRegionHostsData& location : *relay.servers) {
      // The search runs over the locations kept so far, so each first occurrence keeps its place;
      // relays without servers add nothing.
      const bool known = std::any_of(exits.begin(), exits.end(),
                                     [&](const CountryRegionHostsData& seen) { return seen.sameLocation(location); });
      if (!known) exits.push_back(location);
    }
  }
  return exits;
}

}  // namespace velun::app

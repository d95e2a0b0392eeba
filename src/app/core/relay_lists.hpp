#pragma once
// The lists the connect page offers: the entry relays of the stored reply, and the
// exit locations reachable through them, each once, in the order first seen.
#include <vector>

#include "core/records/connector_data.hpp"
#include "core/records/reply0x02_data.hpp"

namespace velun::app {

std::vector<ConnectorData> entryRelaysOf(const Reply0x02Data& reply);
std::vector<CountryRegionHostsData> exitLocationsOf(const std::vector<ConnectorData>& entryRelays);

}  // namespace velun::app

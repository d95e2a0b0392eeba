#pragma once
// ConnectionInfo: the relays and token of the last reply that carried relays. Each
// successful fetch replaces all three together.
#include <optional>
#include <utility>
#include <vector>

#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/country_region_hosts_data.hpp"
#include "core/records/reply0x02_data.hpp"

namespace velun::app {

struct ConnectionInfo {
  std::vector<ConnectorData> entryRelays;
  std::vector<CountryRegionHostsData> exitRelays;
  std::optional<ClientTokenData> clientToken;

  // The lists of a reply, or none when it has no entry relays or no exit locations.
  static std::optional<ConnectionInfo> fromReply(const Reply0x02Data& reply);
};

// The entry and exit positions to show first: the ones the last connect stored under
// "autoentry" and "autoexit", or 0 when they do not fit the lists.
struct RelayChoice {
  std::size_t entryIndex = 0;
  std::size_t exitIndex = 0;
};

}  // namespace velun::app

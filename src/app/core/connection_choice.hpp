#pragma once
// The connect action's choices: which entry relay, which exit location, which
// transport. Indices are checked against the lists; nothing is indexed blindly.
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/country_region_hosts_data.hpp"

namespace velun::app {

// "WSS" (also when nothing is stored): WSS when the relay offers it, else UDP.
// "UDP": UDP when the relay offers it, else WSS.
// "WSS_UDP": WSS_UDP when the relay offers both WSS and UDP; else as "WSS".
// Any other known protocol keeps the dispatcher's choice when the tunnel can use it,
// and is treated like nothing stored when it cannot (a dispatcher may send none); an
// unknown text is treated like nothing stored.
std::optional<TransferProtocol> chooseProtocol(const ConnectorData& connector,
                                               const std::optional<std::string>& protocolSelected);

// What to tell the user when the relay cannot carry the protocol they chose and
// another one is used; empty when the choice is honoured or nothing was chosen.
std::string protocolFallbackNotice(const ConnectorData& connector, const std::optional<std::string>& protocolSelected,
                                   const std::optional<TransferProtocol>& chosen);

enum class ChoiceErrc { noEntryRelays = 1, noExitRelays, entryIndexOutOfRange, exitIndexOutOfRange };
std::error_code make_error_code(ChoiceErrc e) noexcept;

// The connector at entryIndex with selectedServer and selectedProtocol set.
Result<ConnectorData> chooseConnector(const std::vector<ConnectorData>& entryRelays,
                                      const std::vector<CountryRegionHostsData>& exitRelays, std::size_t entryIndex,
                                      std::size_t exitIndex, const std::optional<std::string>& protocolSelected);

}  // namespace velun::app

template <>
struct std::is_error_code_enum<velun::app::ChoiceErrc> : std::true_type {};

#include "app/core/connection_choice.hpp"

namespace velun::app {
namespace {

class ChoiceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.choice"; }
  std::string message(int value) const override {
    switch (static_cast<ChoiceErrc>(value)) {
      case ChoiceErrc::noEntryRelays: return "there are no entry relays: sign in or fetch the relays first";
      case ChoiceErrc::noExitRelays: return "there are no exit locations: sign in or fetch the relays first";
      case ChoiceErrc::entryIndexOutOfRange: return "there is no entry relay with that number";
      case ChoiceErrc::exitIndexOutOfRange: return "there is no exit location with that number";
    }
    return "unknown choice error";
  }
};

std::optional<TransferProtocol> protocolNamed(const std::string& text) {
  for (const TransferProtocol p : {TransferProtocol::TCP, TransferProtocol::UDP, TransferProtocol::HTTP,
                                   TransferProtocol::HTTPS, TransferProtocol::SSL, TransferProtocol::WSS,
                                   TransferProtocol::WSS_UDP}) {
    if (rawValue(p) == text) return p;
  }
  return std::nullopt;
}

}  // namespace

std::error_code make_error_code(ChoiceErrc e) noexcept {
  static const ChoiceCategory category;
  return {static_cast<int>(e), category};
}

std::optional<TransferProtocol> chooseProtocol(const ConnectorData& connector,
                                               const std::optional<std::string>& protocolSelected) {
  const std::optional<TransferProtocol> chosen = protocolSelected ? protocolNamed(*protocolSelected) : std::nullopt;
  const bool wss = connector.wssEnabled && connector.wssPort > 0;
  const bool udp = connector.udpEnabled && connector.udpPort > 0;
  if (!chosen || *chosen == TransferProtocol::WSS) return wss ? TransferProtocol::WSS : TransferProtocol::UDP;
  if (*chosen == TransferProtocol::UDP) return udp ? TransferProtocol::UDP : TransferProtocol::WSS;
  return connector.selectedProtocol;
}

Result<ConnectorData> chooseConnector(const std::vector<ConnectorData>& entryRelays,
                                      const std::vector<CountryRegionHostsData>& exitRelays, std::size_t entryIndex,
                                      std::size_t exitIndex, const std::optional<std::string>& protocolSelected) {
  if (entryRelays.empty()) return ChoiceErrc::noEntryRelays;
  if (exitRelays.empty()) return ChoiceErrc::noExitRelays;
  if (entryIndex >= entryRelays.size()) return ChoiceErrc::entryIndexOutOfRange;
  if (exitIndex >= exitRelays.size()) return ChoiceErrc::exitIndexOutOfRange;
  ConnectorData connector = entryRelays[entryIndex];
  connector.selectedServer = exitRelays[exitIndex];
  connector.selectedProtocol = chooseProtocol(connector, protocolSelected);
  return connector;
}

}  // namespace velun::app

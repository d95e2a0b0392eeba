/*
 * Decides what a connect uses. chooseConnector checks both lists and both positions, copies the
 * entry relay, attaches the exit location and lets chooseProtocol pick the transport.
 * chooseProtocol works from the stored "protocolSelected" text and from what the relay offers.
 * protocolFallbackNotice compares the wanted transport with the chosen one and returns a sentence
 * for the user, or nothing. ChoiceCategory turns each ChoiceErrc into a message for the user.
 */
#include "app/core/connection_choice.hpp"

#include <cctype>

namespace velun::app {
namespace {

class ChoiceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.choice"; }
  // A value outside ChoiceErrc matches no case and falls through to the generic message.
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

// Compares the stored text for exact equality with each listed protocol's raw value; a text
// matching none of them gives no protocol.
std::optional<TransferProtocol> protocolNamed(const std::string& text) {
  for (const TransferProtocol p : {TransferProtocol::TCP, TransferProtocol::UDP, TransferProtocol::HTTP,
                                   TransferProtocol::HTTPS, TransferProtocol::SSL, TransferProtocol::WSS,
                                   TransferProtocol::WSS_UDP}) {
    if (rawValue(p) == text) return p;
  }
  return std::nullopt;
}

// UDP, WSS and WSS_UDP are the transports the tunnel can carry; an empty optional is not one of
// them.
bool tunnelCarries(const std::optional<TransferProtocol>& protocol) {
  return protocol == TransferProtocol::UDP || protocol == TransferProtocol::WSS || protocol == TransferProtocol::WSS_UDP;
}

std::string readable(TransferProtocol protocol) {
  switch (protocol) {
    case TransferProtocol::WSS_UDP: return "WSS with UDP";
    default: return std::string(rawValue(protocol));
  }
}

}  // namespace

std::error_code make_error_code(ChoiceErrc e) noexcept {
  static const ChoiceCategory category;
  return {static_cast<int>(e), category};
}

std::optional<TransferProtocol> chooseProtocol(const ConnectorData& connector,
                                               const std::optional<std::string>& protocolSelected) {
  const std::optional<TransferProtocol> named = protocolSelected ? protocolNamed(*protocolSelected) : std::nullopt;
  const TransferProtocol chosen = named.value_or(TransferProtocol::WSS);
  // A transport counts as offered only when it is enabled and also has a positive port.
  const bool wss = connector.wssEnabled && connector.wssPort > 0;
  const bool udp = connector.udpEnabled && connector.udpPort > 0;
  // Falls back to UDP whenever WSS is not offered, even when UDP is not offered either.
  const TransferProtocol preferWss = wss ? TransferProtocol::WSS : TransferProtocol::UDP;
  switch (chosen) {
    case TransferProtocol::WSS: return preferWss;
    case TransferProtocol::UDP: return udp ? TransferProtocol::UDP : TransferProtocol::WSS;
    // For example, "WSS_UDP" with WSS offered but a UDP port of 0 gives WSS; with neither offered
    // it gives UDP.
    case TransferProtocol::WSS_UDP: return wss && udp ? TransferProtocol::WSS_UDP : preferWss;
    default: break;
  }
  // A protocol the tunnel cannot carry would only fail later, with no way out for the user.
  return tunnelCarries(connector.selectedProtocol) ? connector.selectedProtocol : preferWss;
}

std::string protocolFallbackNotice(const ConnectorData& connector, const std::optional<std::string>& protocolSelected,
                                   const std::optional<TransferProtocol>& chosen) {
  const std::optional<TransferProtocol> wanted = protocolSelected ? protocolNamed(*protocolSelected) : std::nullopt;
  // No notice when the stored text names no known protocol, when no transport was chosen, or when
  // the wish was met.
  if (!wanted || !chosen || *wanted == *chosen) return {};
  const bool wss = connector.wssEnabled && connector.wssPort > 0;
  const bool udp = connector.udpEnabled && connector.udpPort > 0;
  std::string why;
  switch (*wanted) {
    case TransferProtocol::WSS: why = "this relay does not offer WSS"; break;
    case TransferProtocol::UDP: why = "this relay does not offer UDP"; break;
    case TransferProtocol::WSS_UDP:
      // WSS is checked first, so when only one of the two is missing the reason names that one.
      why = !wss && !udp ? "this relay offers neither WSS nor UDP"
            : !wss       ? "this relay does not offer WSS"
                         : "this relay does not offer UDP";
      break;
    default:
      if (tunnelCarries(connector.selectedProtocol)) return {};  // the relay's own choice was kept
      why = "Velun cannot use " + std::string(rawValue(*wanted));
      break;
  }
  // Every branch that reaches this line has set a non-empty reason; only its first letter is
  // capitalised.
  why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
  // readable spells WSS_UDP as "WSS with UDP" and every other protocol by its raw value.
  return why + ", so Velun connects with " + readable(*chosen) + " instead of " + readable(*wanted) + ".";
}

Result<ConnectorData> chooseConnector(const std::vector<ConnectorData>& entryRelays,
                                      const std::vector<CountryRegionHostsData>& exitRelays, std::size_t entryIndex,
                                      std::size_t exitIndex, const std::optional<std::string>& protocolSelected) {
  // The checks run in this order, so empty lists are reported before positions that are out of
  // range.
  if (entryRelays.empty()) return ChoiceErrc::noEntryRelays;
  if (exitRelays.empty()) return ChoiceErrc::noExitRelays;
  if (entryIndex >= entryRelays.size()) return ChoiceErrc::entryIndexOutOfRange;
  if (exitIndex >= exitRelays.size()) return ChoiceErrc::exitIndexOutOfRange;
  // This is a copy: the caller's lists are not changed here.
  ConnectorData connector = entryRelays[entryIndex];
  connector.selectedServer = exitRelays[exitIndex];
  connector.selectedProtocol = chooseProtocol(connector, protocolSelected);
  return connector;
}

}  // namespace velun::app

/*
 * Turns the user's entry and exit positions into a connect request. chooseConnector checks the
 * positions and picks the transport. The positions are then stored under "autoentry" and
 * "autoexit", the chosen connector is written back into the entry list, and the client has velund
 * save the configuration and start or stop the tunnel. storedRelayChoice reads those positions
 * back, falling back to 0 for any that no longer fits its list.
 */
#include "app/core/connect_action.hpp"

#include "app/core/connection_choice.hpp"
#include "core/base/log.hpp"

namespace velun::app {
namespace {

class ConnectCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.connect"; }
  std::string message(int) const override { return "there is no client token: sign in or fetch the relays first"; }
};

// Returns the stored position only when it lies in [0, size); unreadable, negative or too-large
// values give 0. For example, a stored 5 with 3 relays gives 0. The cast to unsigned happens only
// after the >= 0 check.
std::size_t storedIndex(const Common& common, std::string_view key, std::size_t size) {
  const std::int64_t stored = common.integer(key).value_or(0);
  return stored >= 0 && static_cast<std::uint64_t>(stored) < size ? static_cast<std::size_t>(stored) : 0;
}

}  // namespace

std::error_code make_error_code(ConnectErrc e) noexcept {
  static const ConnectCategory category;
  return {static_cast<int>(e), category};
}

Result<std::string> connectAction(Common& common, ConnectionInfo& info, std::size_t entryIndex,
                                  std::size_t exitIndex, PacketTunnelProviderClient& client, std::string* notice,
                                  ConnectMode mode) {
  if (notice != nullptr) notice->clear();
  log::out("curEntryRelayIndex: ", std::to_string(entryIndex));
  log::out("curExitRelayIndex: ", std::to_string(exitIndex));
  // An unreadable or unknown "protocolSelected" is treated as nothing stored.
  const std::optional<std::string> preferred = common.text(PROTOCOL_SELECTED_KEY).value_or(std::nullopt);
  Result<ConnectorData> connector = chooseConnector(info.entryRelays, info.exitRelays, entryIndex, exitIndex, preferred);
  // An empty list or a bad position returns here, before anything is stored or sent to velund.
  if (!connector) return connector.error();
  if (notice != nullptr) *notice = protocolFallbackNotice(*connector, preferred, connector->selectedProtocol);
  (void)common.setInteger(AUTO_ENTRY_KEY, static_cast<std::int64_t>(entryIndex));
  (void)common.setInteger(AUTO_EXIT_KEY, static_cast<std::int64_t>(exitIndex));
  // entryIndex is in range because chooseConnector accepted it. The stored connector carries the
  // chosen exit location and protocol.
  info.entryRelays[entryIndex] = *connector;
  // The positions and the updated entry are already saved when this check fails, so even without a
  // token they change what is shown first next time.
  if (!info.clientToken) return ConnectErrc::noClientToken;
  return client.connect(*connector, *info.clientToken, mode);
}

RelayChoice storedRelayChoice(const Common& common, const ConnectionInfo& info) {
  return {storedIndex(common, AUTO_ENTRY_KEY, info.entryRelays.size()),
          storedIndex(common, AUTO_EXIT_KEY, info.exitRelays.size())};
}

}  // namespace velun::app

#pragma once
// The connect button: picks the entry relay and exit location at the given positions,
// chooses the transport by "protocolSelected", publishes the changed connector back
// into the lists, and has velund save the configuration and toggle the tunnel.
// Blocking (velund's control socket): the desktop app calls it off its window thread.
#include <string>

#include "app/core/connection_info.hpp"
#include "app/core/packet_tunnel_provider_client.hpp"
#include "core/base/result.hpp"
#include "core/settings/common.hpp"

namespace velun::app {

inline constexpr std::string_view AUTO_ENTRY_KEY = "autoentry";
inline constexpr std::string_view AUTO_EXIT_KEY = "autoexit";
inline constexpr std::string_view PROTOCOL_SELECTED_KEY = "protocolSelected";

enum class ConnectErrc { noClientToken = 1 };
std::error_code make_error_code(ConnectErrc e) noexcept;

// "start" or "stop", as velund was asked; or why nothing was asked. `notice`, when
// given, receives what the user should know about the choice (another transport than
// the chosen one), or is cleared.
Result<std::string> connectAction(Common& common, ConnectionInfo& info, std::size_t entryIndex,
                                  std::size_t exitIndex, PacketTunnelProviderClient& client,
                                  std::string* notice = nullptr, ConnectMode mode = ConnectMode::toggle);

// The positions stored by the last connect, where they still fit the lists.
RelayChoice storedRelayChoice(const Common& common, const ConnectionInfo& info);

}  // namespace velun::app

template <>
struct std::is_error_code_enum<velun::app::ConnectErrc> : std::true_type {};

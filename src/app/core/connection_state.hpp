#pragma once
// ConnectionState: what the connect page shows about the tunnel, derived from the
// raw VPN status (0 invalid, 1 disconnected, 2 connecting, 3 connected,
// 4 reasserting, 5 disconnecting). The last status seen is kept under
// "vpnStoredVPNStatus" for whoever reads that key; the apps never show it, since a
// stored status says nothing about a tunnel now (only velund does).
#include <string_view>

#include "core/settings/common.hpp"

namespace velun::app {

inline constexpr std::string_view STORED_VPN_STATUS_KEY = "vpnStoredVPNStatus";

struct ConnectionState {
  bool isConnected = false;
  bool isStable = true;  // not connecting, reasserting or disconnecting
  int statusCode = 0;

  static ConnectionState forStatus(int statusCode);
  bool operator==(const ConnectionState&) const = default;
};

// From "vpnStoredVPNStatus"; 0 (invalid) when nothing is stored or it cannot be read.
// Not for display: see above.
ConnectionState storedConnectionState(const Common& common);

// One status notification: stores the number, logs it and returns the new state.
ConnectionState observeStatus(Common& common, int statusCode);

}  // namespace velun::app

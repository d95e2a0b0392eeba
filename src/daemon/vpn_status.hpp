#pragma once
// The tunnel's state as clients see it: the six VPN states with their raw
// numbers, and what is known about the running tunnel.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velun::daemon {

enum class VpnStatus : int {
  invalid = 0,       // no usable configuration saved
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,   // rebuilding the transport; the tunnel stays configured
  disconnecting = 5,
};

const char* toString(VpnStatus status);
std::optional<VpnStatus> vpnStatusFromRaw(int raw);
bool isActive(VpnStatus status);  // connecting, connected, reasserting

struct StatusSnapshot {
  VpnStatus status = VpnStatus::invalid;
  std::string relay;
  std::string exitLocation;
  std::string protocol;
  std::string interfaceName;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::int64_t ping = 0;   // milliseconds, 0 when unknown
  std::int64_t since = 0;  // seconds since the epoch when `status` began
  std::string lastFailure; // in words; empty when the last stop was asked for
  std::string reason;      // why the tunnel is reasserting, in words; empty otherwise
  bool wanted = false;     // from the user's connect until the user's disconnect
  bool blocking = false;   // the kill switch drops what would leave outside the tunnel
  std::int64_t nextAttempt = 0;  // while wanted and down: seconds since the epoch of the next try, else 0

  bool operator==(const StatusSnapshot&) const = default;
};

nlohmann::ordered_json toJson(const StatusSnapshot& snapshot);

}  // namespace velun::daemon

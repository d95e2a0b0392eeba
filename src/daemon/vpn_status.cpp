/*
 * Turns VpnStatus values into names, checked raw numbers and JSON for clients. toJson writes each
 * snapshot field, giving the status both as its raw number and as its name.
 */
#include "daemon/vpn_status.hpp"

namespace velun::daemon {

const char* toString(VpnStatus status) {
  switch (status) {
    case VpnStatus::invalid: return "invalid";
    case VpnStatus::disconnected: return "disconnected";
    case VpnStatus::connecting: return "connecting";
    case VpnStatus::connected: return "connected";
    case VpnStatus::reasserting: return "reasserting";
    case VpnStatus::disconnecting: return "disconnecting";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an unchecked
  // integer; such a value reads as invalid.
  return "invalid";
}

std::optional<VpnStatus> vpnStatusFromRaw(int raw) {
  // Only 0 through 5 map to a state, so 6 or -1 give nullopt instead of an enum with no name.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<VpnStatus>(raw);
}

bool isActive(VpnStatus status) {
  return status == VpnStatus::connecting || status == VpnStatus::connected || status == VpnStatus::reasserting;
}

nlohmann::ordered_json toJson(const StatusSnapshot& snapshot) {
  nlohmann::ordered_json j;
  j["status"] = static_cast<int>(snapshot.status);
  j["statusName"] = toString(snapshot.status);
  j["relay"] = snapshot.relay;
  j["exitLocation"] = snapshot.exitLocation;
  j["protocol"] = snapshot.protocol;
  j["interface"] = snapshot.interfaceName;
  j["bytesIn"] = snapshot.bytesIn;
  j["bytesOut"] = snapshot.bytesOut;
  j["ping"] = snapshot.ping;
  j["since"] = snapshot.since;
  j["lastFailure"] = snapshot.lastFailure;
  j["reason"] = snapshot.reason;
  j["wanted"] = snapshot.wanted;
  j["blocking"] = snapshot.blocking;
  j["nextAttempt"] = snapshot.nextAttempt;
  return j;
}

}  // namespace velun::daemon

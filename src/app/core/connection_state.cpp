#include "app/core/connection_state.hpp"

#include <limits>
#include <string>

#include "core/base/log.hpp"

namespace velun::app {

ConnectionState ConnectionState::forStatus(int statusCode) {
  ConnectionState state;
  state.statusCode = statusCode;
  if (statusCode == 3) {
    state.isConnected = true;
    state.isStable = true;
  } else if (statusCode == 0 || statusCode == 1) {
    state.isConnected = false;
    state.isStable = true;
  } else {
    // Transitions, and any number velund does not define, are unstable.
    state.isConnected = false;
    state.isStable = false;
  }
  return state;
}

ConnectionState storedConnectionState(const Common& common) {
  const Result<std::int64_t> stored = common.integer(STORED_VPN_STATUS_KEY);
  const std::int64_t raw = stored.value_or(0);
  // A value that does not fit an int is not a status anyone stored: treat it as unknown.
  const bool fits = raw >= std::numeric_limits<int>::min() && raw <= std::numeric_limits<int>::max();
  return ConnectionState::forStatus(fits ? static_cast<int>(raw) : 0);
}

ConnectionState observeStatus(Common& common, int statusCode) {
  if (const std::error_code error = common.setInteger(STORED_VPN_STATUS_KEY, statusCode)) {
    log::system("cannot store the VPN status: ", error.message());
  }
  log::out("status: ", std::to_string(statusCode));
  const ConnectionState state = ConnectionState::forStatus(statusCode);
  log::out("connectionState.isConnected status changed to ", state.isConnected ? "true" : "false");
  return state;
}

}  // namespace velun::app

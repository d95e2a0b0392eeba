#pragma once
// velund's command line. Paths can also come from the environment
// (VELUN_STATE_DIR, VELUN_CONTROL_SOCKET) so that tests run without touching
// /var/lib/velun or /run/velun; a flag wins over the environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "daemon/stand_in_provider.hpp"

namespace velun::daemon {

struct DaemonOptions {
  std::string stateDirectory = "/var/lib/velun";
  std::string socketPath = "/run/velun/velund.sock";
  unsigned socketMode = 0660;
  std::string controlGroup = "velun";
  std::string resolvConfPath = "/etc/resolv.conf";
  std::string dnsBackend = "auto";  // auto, resolved, resolvconf, file
  std::string tunNameTemplate = "velun%d";
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds pathDebounce{300};
  // First pause before trying again while the tunnel is wanted but down (doubles up to 60 s).
  std::chrono::milliseconds retryDelay{2000};
  // For tests: the period of the relay-demanded connection switch, and the first
  // packet number of each run (near 2^31 - 1 forces a key renewal soon).
  std::optional<std::chrono::milliseconds> autoReconnectInterval;
  std::optional<std::int64_t> packetCounterStart;
  // "tunnel" runs the two-relay tunnel; "stand-in" only brings the TUN device up.
  std::string provider = "tunnel";
  StandInOptions standIn;
  bool showHelp = false;
  // Lift the kill switch and undo what a stopped velund left, then exit (package removal).
  bool removeProtection = false;
};

// `environment` holds "NAME=value" entries; unknown flags and bad values are errors.
Result<DaemonOptions> parseDaemonOptions(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment, std::string& error);

const char* daemonUsage();

}  // namespace velun::daemon

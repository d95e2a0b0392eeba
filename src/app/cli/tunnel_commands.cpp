/*
 * Helpers that turn velund's tunnel status into text and wait for a given state. statusName maps
 * the numeric state, printStatus lays out the status and the details JSON, reading each field only
 * when present and of the expected type, and isBlocking reads the details' blocking flag.
 * waitForStatus polls the client's status until one of the wanted states appears or time runs out.
 */
#include "app/cli/tunnel_commands.hpp"

#include <algorithm>
#include <ctime>
#include <ostream>
#include <thread>

#include "app/core/user_messages.hpp"

namespace velun::cli {

const char* statusName(int status) {
  static constexpr const char* kNames[] = {"invalid", "disconnected", "connecting", "connected", "reasserting",
                                           "disconnecting"};
  // States 0 to 5 index the table; any other number, negative ones included, prints "unknown".
  return status >= 0 && status <= 5 ? kNames[status] : "unknown";
}

void printStatus(std::ostream& out, const app::VpnStatusView& status) {
  const nlohmann::json& d = status.details;
  const auto text = [&d](const char* key) -> std::string {
    // Absent or null fields print "-"; non-string values print as their JSON text.
    if (!d.contains(key) || d[key].is_null()) return "-";
    return d[key].is_string() ? d[key].get<std::string>() : d[key].dump();
  };
  out << "status:    " << statusName(status.status) << "\n";
  // velund reports "invalid" while it holds no tunnel configuration.
  if (status.status == 0) out << "           no tunnel saved yet: velun login, then velun connect\n";
  // Relay, traffic and timing lines appear only for states 2 to 5.
  if (status.status != 1 && status.status != 0) {
    out << "relay:     " << text("relay") << "\n"
        << "exit:      " << text("exitLocation") << "\n"
        << "protocol:  " << text("protocol") << "\n"
        << "bytes in:  " << text("bytesIn") << "\n"
        << "bytes out: " << text("bytesOut") << "\n"
        << "ping:      " << (d.contains("ping") && d["ping"].is_number_integer() ? app::pingText(d["ping"].get<std::int64_t>()) : "-")
        << "\n";
    if (d.contains("since") && d["since"].is_number_integer()) {
      const auto seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - d["since"].get<std::int64_t>());
      // "since" is a Unix time; 3725 seconds gives 1h 2m 5s, and a start in the future is held at
      // 0.
      out << "duration:  " << seconds / 3600 << "h " << (seconds / 60) % 60 << "m " << seconds % 60 << "s\n";
    }
  }
  if (d.contains("lastFailure") && d["lastFailure"].is_string() && !d["lastFailure"].get<std::string>().empty()) {
    out << "last failure: " << app::plainFailure(d["lastFailure"].get<std::string>()) << "\n"
        << "              (" << d["lastFailure"].get<std::string>() << ")\n";
  }
  if (isBlocking(status)) {
    out << "blocking:  traffic outside the tunnel is blocked"
        << (d.value("wanted", false) ? " until velun disconnect" : " (lockdown)") << "\n";
  }
  if (d.contains("nextAttempt") && d["nextAttempt"].is_number_integer() && d["nextAttempt"].get<std::int64_t>() > 0) {
    // A next try whose time has passed shows 0 s rather than a negative wait.
    const auto wait = std::max<std::int64_t>(0, d["nextAttempt"].get<std::int64_t>() - static_cast<std::int64_t>(std::time(nullptr)));
    out << "next try:  in " << wait << " s\n";
  }
}

bool isBlocking(const app::VpnStatusView& status) {
  return status.details.is_object() && status.details.value("blocking", false);
}

std::optional<app::VpnStatusView> waitForStatus(app::PacketTunnelProviderClient& client,
                                                std::initializer_list<int> wanted, std::chrono::milliseconds limit) {
  // The deadline is checked only after a poll, so a zero limit still asks once; failed polls are
  // ignored and retried every 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<app::VpnStatusView> last;
  while (true) {
    Result<app::VpnStatusView> status = client.status();
    if (status) {
      last = *status;
      if (std::find(wanted.begin(), wanted.end(), status->status) != wanted.end()) return last;
    }
    // On timeout the last status read is returned even if it is not a wanted one, or no value if
    // every poll failed.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velun::cli

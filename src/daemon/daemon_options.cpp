/*
 * Turns velund's arguments and environment into DaemonOptions, or into an error code with a
 * message in `error`. The environment is read first and each flag then overwrites what it sets, so
 * a flag wins over a variable. Numbers go through parseNumber, so each numeric flag accepts only
 * plain non-negative digits, with no sign, prefix or trailing text. Once every argument has been
 * read, empty paths are refused.
 */
#include "daemon/daemon_options.hpp"

#include <charconv>

namespace velun::daemon {
namespace {

// Returns nothing unless the whole text is digits of `base`; from_chars accepts a leading minus
// for long, so the `value < 0` test is what refuses text such as "-5".
std::optional<long> parseNumber(const std::string& text, int base) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
  return value;
}

// Splits on every comma and parses each piece as an address; one bad piece refuses the whole list.
// An empty piece, as from "a,,b" or a trailing comma, goes to parse like any other.
std::optional<std::vector<platform::Ipv4Address>> parseAddressList(const std::string& text) {
  std::vector<platform::Ipv4Address> out;
  std::size_t start = 0;
  // The loop ends through the break once no comma is left; `start` stays at most text.size()
  // because it is only set just past a comma that was found.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto address = platform::Ipv4Address::parse(item);
    if (!address) return std::nullopt;
    out.push_back(*address);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

const char* daemonUsage() {
  return "usage: velund [options]\n"
         "       velund --remove-protection [--state-dir DIR]\n"
         "  --remove-protection      take back everything a stopped velund left in the system\n"
         "                           (the kill switch whatever lockdown says, routes, rules, DNS)\n"
         "                           and exit; run when the package is removed\n"
         "  --state-dir DIR          saved configuration and applied state (VELUN_STATE_DIR, /var/lib/velun)\n"
         "  --socket PATH            control socket (VELUN_CONTROL_SOCKET, /run/velun/velund.sock)\n"
         "  --socket-mode OCTAL      mode of the control socket (0660)\n"
         "  --control-group NAME|ID  group that may control velund besides root (velun);\n"
         "                           a NAME is looked up in /etc/group\n"
         "  --dns-backend NAME       auto, resolved, resolvconf or file (auto)\n"
         "  --resolv-conf PATH       the file the file backend rewrites (/etc/resolv.conf)\n"
         "  --tun-name TEMPLATE      name of the tunnel interface (velun%d)\n"
         "  --request-timeout-ms N   time a client has to send its next request (30000)\n"
         "  --start-timeout-ms N     time the provider has to bring the tunnel up (60000)\n"
         "  --path-debounce-ms N     quiet time before a network path change is reported (300)\n"
         "  --retry-delay-ms N       first pause before trying again while the tunnel is wanted\n"
         "                           but down; doubled after each failure, up to 60 s (2000)\n"
         "  --auto-reconnect-interval-ms N\n"
         "                           for tests: period of the connection switch that a relay\n"
         "                           may demand (120000)\n"
         "  --packet-counter-start N for tests: first packet number of each run's first keys;\n"
         "                           near 2147483647 it forces an early key renewal\n"
         "  --provider NAME          tunnel or stand-in (tunnel)\n"
         "  --stand-in-address A/N   tunnel address of the stand-in provider (100.64.0.2/32)\n"
         "  --stand-in-dns A,B       DNS servers of the stand-in provider (8.8.8.8,8.8.4.4)\n";
}

// The help and remove-protection flags only set a field and parsing goes on, so a bad flag after
// --help is still an error.
Result<DaemonOptions> parseDaemonOptions(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment, std::string& error) {
  DaemonOptions options;
  for (const auto& entry : environment) {
    // 16 and 21 are the lengths of the prefixes; if a variable appears twice, the later entry
    // wins.
    if (entry.starts_with("VELUN_STATE_DIR=")) options.stateDirectory = entry.substr(16);
    if (entry.starts_with("VELUN_CONTROL_SOCKET=")) options.socketPath = entry.substr(21);
  }
  const auto invalid = [&error](const std::string& message) -> Result<DaemonOptions> {
    error = message;
    return std::make_error_code(std::errc::invalid_argument);
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& flag = arguments[i];
    if (flag == "--help" || flag == "-h") {
      options.showHelp = true;
      continue;
    }
    if (flag == "--remove-protection") {
      options.removeProtection = true;
      continue;
    }
    // Every other flag takes the next argument as its value, whatever it looks like: "--socket
    // --help" makes "--help" the socket path.
    if (i + 1 >= arguments.size()) return invalid("missing value for " + flag);
    const std::string& value = arguments[++i];
    // Shared by the millisecond flags: refuses zero as well as anything parseNumber refuses, so
    // each of these durations is at least 1 ms.
    const auto milliseconds = [&](std::chrono::milliseconds& out) {
      const auto number = parseNumber(value, 10);
      if (!number || *number == 0) return false;
      out = std::chrono::milliseconds(*number);
      return true;
    };
    if (flag == "--state-dir") {
      options.stateDirectory = value;
    } else if (flag == "--socket") {
      options.socketPath = value;
    } else if (flag == "--socket-mode") {
      // Read in base 8, so "0660" and "660" both give 432. Anything above 0777, such as setuid or
      // sticky bits, is refused.
      const auto mode = parseNumber(value, 8);
      if (!mode || *mode > 0777) return invalid("--socket-mode wants an octal mode such as 0660");
      options.socketMode = static_cast<unsigned>(*mode);
    } else if (flag == "--control-group") {
      options.controlGroup = value;
    } else if (flag == "--dns-backend") {
      if (value != "auto" && value != "resolved" && value != "resolvconf" && value != "file") {
        return invalid("--dns-backend is auto, resolved, resolvconf or file");
      }
      options.dnsBackend = value;
    } else if (flag == "--resolv-conf") {
      options.resolvConfPath = value;
    } else if (flag == "--tun-name") {
      // Fifteen characters is the most that fits in a Linux interface name.
      if (value.empty() || value.size() > 15) return invalid("--tun-name is 1 to 15 characters");
      options.tunNameTemplate = value;
    } else if (flag == "--request-timeout-ms") {
      if (!milliseconds(options.requestTimeout)) return invalid("--request-timeout-ms wants a positive number");
    } else if (flag == "--start-timeout-ms") {
      if (!milliseconds(options.startTimeout)) return invalid("--start-timeout-ms wants a positive number");
    } else if (flag == "--path-debounce-ms") {
      if (!milliseconds(options.pathDebounce)) return invalid("--path-debounce-ms wants a positive number");
    } else if (flag == "--retry-delay-ms") {
      if (!milliseconds(options.retryDelay)) return invalid("--retry-delay-ms wants a positive number");
    } else if (flag == "--auto-reconnect-interval-ms") {
      // Parsed into a local first, because the field is optional and only takes a value when this
      // flag is given.
      std::chrono::milliseconds interval{};
      if (!milliseconds(interval)) return invalid("--auto-reconnect-interval-ms wants a positive number");
      options.autoReconnectInterval = interval;
    } else if (flag == "--packet-counter-start") {
      const auto number = parseNumber(value, 10);
      // parseNumber has already refused negatives, so the accepted range is 0 to 2147483647
      // inclusive.
      if (!number || *number > 2147483647) return invalid("--packet-counter-start wants 0 to 2147483647");
      options.packetCounterStart = *number;
    } else if (flag == "--provider") {
      if (value != "tunnel" && value != "stand-in") return invalid("--provider is tunnel or stand-in");
      options.provider = value;
    } else if (flag == "--stand-in-address") {
      const auto prefix = platform::Ipv4Prefix::parse(value);
      if (!prefix || prefix->address.isUnspecified()) return invalid("--stand-in-address wants A.B.C.D/N");
      options.standIn.address = *prefix;
    } else if (flag == "--stand-in-dns") {
      const auto servers = parseAddressList(value);
      if (!servers) return invalid("--stand-in-dns wants addresses separated by commas");
      options.standIn.dnsServers = *servers;
    } else {
      return invalid("unknown option " + flag);
    }
  }
  // Catches empty paths from either source, for example "--state-dir ''" or VELUN_STATE_DIR set
  // with no value.
  if (options.stateDirectory.empty() || options.socketPath.empty()) return invalid("empty path");
  return options;
}

}  // namespace velun::daemon

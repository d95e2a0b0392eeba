/*
 * Turns the relay's command-line words into a RelayServiceConfig, or into a one-line reason for
 * refusing them. Two tables drive the scan. One holds switches that only set a field; the other
 * holds options whose lambda checks and stores the next word, returning false to reject it. After
 * the scan, key and certificate paths are settled in a fixed order: the --pki directory's names
 * first, then explicit file paths over them, then the foreign WebSocket certificate. The role
 * checks run last, on the finished configuration, so the order of arguments does not change them.
 */
#include "reference/relay/relay_options.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "core/records/exit_relay_list.hpp"

namespace velun::reference {
namespace {

namespace asio = boost::asio;

// Accepts only a string that from_chars reads completely as a T within [low, high]. An empty
// string, trailing text such as "12x", a leading '+' and out-of-range values all give nullopt. For
// example, parseNumber<std::uint16_t>("65536", 0, 65535) already fails inside from_chars with
// result_out_of_range.
template <class T>
std::optional<T> parseNumber(const std::string& text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// Splits at the last colon so an IPv6 literal keeps its own colons. "[::1]:4500" gives host
// "[::1]", which is stripped to "::1", with port 4500. make_address takes only literal addresses,
// so host names are refused. The port range excludes 0.
std::optional<asio::ip::udp::endpoint> parseEndpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  const auto port = parseNumber<std::uint16_t>(text.substr(colon + 1), 1, 65535);
  if (ec || !port) return std::nullopt;
  return asio::ip::udp::endpoint(address, *port);
}

// Limits the raw code to 0..7 before serverHelloReplyCodeFromRaw maps it; whatever that mapping
// returns is passed through unchanged.
std::optional<ServerHelloReplyCode> parseReplyCode(const std::string& text) {
  const auto raw = parseNumber<int>(text, 0, 7);
  return raw ? serverHelloReplyCodeFromRaw(*raw) : std::nullopt;
}

}  // namespace

const char* const RELAY_USAGE =
    "usage: velun-relay [--role entry|exit|both] [--bind ADDRESS] [--udp-port N] [--wss-port N] [--no-wss]\n"
    "                   [--link HOST:PORT] [--link-port N] [--pki DIR] [--entry-key PEM] [--exit-key PEM]\n"
    "                   [--exit-cert FILE] [--foreign-cert FILE] [--wss-chain PEM] [--wss-key PEM]\n"
    "                   [--country CC] [--region N] [--exit-relays US1DE2] [--esca] [--any-location]\n"
    "                   [--max-sessions N] [--exit-tun NAME] [--scramble-every N | --scramble-all]\n"
    "                   [fault switches]\n"
    "  --link HOST:PORT   role entry: the exit relay's link address\n"
    "  --link-port N      role exit: the link's UDP port\n"
    "  --exit-tun NAME    role exit: forward the clients' packets to this TUN device (\"velunx%d\"\n"
    "                     lets the kernel number it); without it they are counted and dropped\n"
    "  --scramble-every N role exit: scramble every N-th reply body to a client; --scramble-all: each\n"
    "fault switches: --fault-entry-signature --fault-exit-signature --fault-foreign-cert\n"
    "  --fault-foreign-wss-cert --fault-entry-code N --fault-exit-code N --fault-reverse-fragments\n"
    "  --fault-silent-entry --fault-silent-exit --fault-drop entry-hello|first-fragment|second-fragment\n"
    "  --no-resend --fault-binary-before-reply\n";

// pkiDirectory, foreignWss and explicitFiles hold what the scan saw. The path rules after the loop
// use them to apply directory names, explicit files and the foreign WebSocket files in that order,
// whatever order they were given in.
std::variant<RelayOptions, std::string> parseRelayOptions(const std::vector<std::string>& arguments) {
  RelayOptions options;
  RelayServiceConfig& config = options.config;
  std::optional<std::filesystem::path> pkiDirectory;
  bool foreignWss = false;
  RelayPkiFiles explicitFiles;

  using Flag = std::function<void()>;
  using Valued = std::function<bool(const std::string&)>;
  // Switches take no value. Each lambda captures the locals by reference, so neither table may
  // outlive this call. A repeated switch just sets the same field again. --scramble-all writes the
  // same field as --scramble-every 1, so whichever of the two comes later wins.
  const std::map<std::string, Flag> flags = {
      {"--help", [&] { options.help = true; }},
      {"--no-wss", [&] { config.wssEnabled = false; }},
      {"--esca", [&] { config.exit.enforceSwitchConnection = true; }},
      {"--any-location", [&] { config.exit.checkLocation = false; }},
      {"--fault-entry-signature", [&] { config.entry.faults.wrongSignature = true; }},
      {"--fault-exit-signature", [&] { config.exit.faults.wrongSignature = true; }},
      {"--fault-foreign-cert", [&] { config.exit.faults.foreignCertificate = true; }},
      {"--fault-foreign-wss-cert", [&] { foreignWss = true; }},
      {"--fault-reverse-fragments", [&] { config.entry.faults.reverseFragments = true; }},
      {"--fault-silent-entry", [&] { config.entry.faults.silent = true; }},
      {"--fault-silent-exit", [&] { config.exit.faults.silent = true; }},
      {"--no-resend", [&] { config.entry.faults.resendDuplicates = false; }},
      {"--fault-binary-before-reply", [&] { config.entry.faults.binaryBeforeWssReply = true; }},
      {"--scramble-all", [&] { config.exit.scrambleEvery = 1; }},
  };
  // port(field) builds a handler bound to that field. It accepts 0, which the config treats as
  // picking a free port. A rejected value leaves the field as it was.
  const auto port = [](std::uint16_t& out) {
    return [&out](const std::string& v) {
      const auto parsed = parseNumber<std::uint16_t>(v, 0, 65535);
      if (parsed) out = *parsed;
      return parsed.has_value();
    };
  };
  // Stores the value even when it is empty, then rejects an empty one, which fails the whole
  // parse.
  const auto path = [](std::filesystem::path& out) {
    return [&out](const std::string& v) { out = v; return !v.empty(); };
  };
  // Options whose value is the next argument; each handler returns false to reject it. --link
  // stores either the parsed endpoint or nullopt. --country stores any text but accepts only two
  // characters. The --fault-*-code handlers store nullopt when the code is bad.
  const std::map<std::string, Valued> valued = {
      {"--role",
       [&](const std::string& v) {
         if (v == "entry") config.role = RelayRole::entry;
         else if (v == "exit") config.role = RelayRole::exit;
         else if (v == "both") config.role = RelayRole::both;
         else return false;
         return true;
       }},
      {"--bind",
       [&](const std::string& v) {
         boost::system::error_code ec;
         // Only a literal IP address passes; a host name makes the parse fail.
         config.bindAddress = asio::ip::make_address(v, ec);
         return !ec;
       }},
      {"--udp-port", port(config.udpPort)},
      {"--wss-port", port(config.wssPort)},
      {"--link-port", port(config.linkPort)},
      {"--link", [&](const std::string& v) { return (config.exitLink = parseEndpoint(v)).has_value(); }},
      {"--pki", [&](const std::string& v) { pkiDirectory = v; return !v.empty(); }},
      {"--entry-key", path(explicitFiles.entryKey)},
      {"--exit-key", path(explicitFiles.exitKey)},
      {"--exit-cert", path(explicitFiles.exitCertificate)},
      {"--foreign-cert", path(explicitFiles.foreignCertificate)},
      {"--wss-chain", path(explicitFiles.wssChain)},
      {"--wss-key", path(explicitFiles.wssKey)},
      {"--country", [&](const std::string& v) { config.exit.countryCode = v; return v.size() == 2; }},
      {"--region",
       [&](const std::string& v) {
         // The region is a single decimal digit, 0 to 9.
         const auto region = parseNumber<std::int64_t>(v, 0, 9);
         if (region) config.exit.regionCode = *region;
         return region.has_value();
       }},
      {"--exit-relays",
       [&](const std::string& v) {
         auto relays = decodeExitRelayList(v);
         // An empty decoded list is refused just like an undecodable one; in both cases exitRelays
         // keeps its previous contents.
         if (!relays || relays->empty()) return false;
         config.exit.exitRelays = std::move(*relays);
         return true;
       }},
      {"--max-sessions",
       [&](const std::string& v) {
         const auto n = parseNumber<std::size_t>(v, 1, 1'000'000);
         if (!n) return false;
         // One limit serves both roles: --max-sessions 500 sets both entry.maxSessions and
         // exit.maxSessions to 500, whatever the role.
         config.entry.maxSessions = config.exit.maxSessions = *n;
         return true;
       }},
      {"--exit-tun",
       [&](const std::string& v) {
         config.exitTunName = v;
         return !v.empty() && v.size() < 16;  // IFNAMSIZ
       }},
      {"--scramble-every",
       [&](const std::string& v) {
         // A value of 1 scrambles every reply body, as --scramble-all does; 0 is outside the
         // range.
         const auto n = parseNumber<std::uint32_t>(v, 1, 1'000'000);
         if (n) config.exit.scrambleEvery = *n;
         return n.has_value();
       }},
      {"--fault-entry-code", [&](const std::string& v) { return (config.entry.faults.replyCode = parseReplyCode(v)).has_value(); }},
      {"--fault-exit-code", [&](const std::string& v) { return (config.exit.faults.replyCode = parseReplyCode(v)).has_value(); }},
      {"--fault-drop",
       [&](const std::string& v) {
         using Drop = EntryFaults::Drop;
         if (v == "entry-hello") config.entry.faults.dropOnce = Drop::entryServerHello;
         else if (v == "first-fragment") config.entry.faults.dropOnce = Drop::firstFragment;
         else if (v == "second-fragment") config.entry.faults.dropOnce = Drop::secondFragment;
         else return false;
         return true;
       }},
  };

  // Scans left to right. The first unknown word, missing value or rejected value ends the parse
  // with its message, and later arguments are never read. The value is consumed by ++i, so "--role
  // --help" hands "--help" to the role handler and fails with "bad value for --role: --help".
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (const auto flag = flags.find(argument); flag != flags.end()) {
      flag->second();
    } else if (const auto option = valued.find(argument); option != valued.end()) {
      // A valued option given as the last word has nothing to take.
      if (i + 1 >= arguments.size()) return argument + " needs a value";
      if (!option->second(arguments[++i])) return "bad value for " + argument + ": " + arguments[i];
    } else {
      return "unknown option " + argument;
    }
  }
  // --help skips every check after the scan, so it succeeds even with an incomplete configuration.
  // An error found earlier in the scan still wins, because errors return immediately.
  if (options.help) return options;

  // Directory names come first, so an explicit path overrides only its own file. With --pki d
  // --exit-key k, every file comes from d except the exit key, which is k. Without --pki, only
  // explicitly given paths are set.
  if (pkiDirectory) config.pki = RelayPkiFiles::inDirectory(*pkiDirectory);
  // Each pair points at a config field and at the matching explicit path; an empty explicit path
  // means it was not given.
  for (auto [field, given] : {std::pair{&config.pki.entryKey, &explicitFiles.entryKey},
                              std::pair{&config.pki.exitKey, &explicitFiles.exitKey},
                              std::pair{&config.pki.exitCertificate, &explicitFiles.exitCertificate},
                              std::pair{&config.pki.foreignCertificate, &explicitFiles.foreignCertificate},
                              std::pair{&config.pki.wssChain, &explicitFiles.wssChain},
                              std::pair{&config.pki.wssKey, &explicitFiles.wssKey}}) {
    if (!given->empty()) *field = *given;
  }
  // Runs after the explicit paths, so it replaces any --wss-chain or --wss-key given. It needs the
  // directory because the foreign files are named inside it.
  if (foreignWss) {
    if (!pkiDirectory) return std::string("--fault-foreign-wss-cert needs --pki");
    config.pki.useForeignWssCertificate(*pkiDirectory);
  }
  // Role both counts as having both an entry side and an exit side.
  const bool hasEntry = config.role != RelayRole::exit;
  const bool hasExit = config.role != RelayRole::entry;
  if (hasEntry && config.pki.entryKey.empty()) return std::string("the entry role needs --pki or --entry-key");
  // Only the entry side serves WebSocket, so an exit-only relay needs no WSS files.
  if (hasEntry && config.wssEnabled && (config.pki.wssChain.empty() || config.pki.wssKey.empty())) {
    return std::string("the WebSocket endpoint needs --pki or --wss-chain and --wss-key (or --no-wss)");
  }
  if (hasExit && (config.pki.exitKey.empty() || config.pki.exitCertificate.empty())) {
    return std::string("the exit role needs --pki or --exit-key and --exit-cert");
  }
  // Only role entry alone needs --link; role both links in process.
  if (config.role == RelayRole::entry && !config.exitLink) return std::string("the entry role needs --link HOST:PORT");
  if (!hasExit && config.exitTunName) return std::string("--exit-tun needs the exit role");
  return options;
}

}  // namespace velun::reference

// velun-dispatcher: the reference dispatcher proxy and its tools.
//
//   velun-dispatcher serve --pki DIR --db FILE [--address A] [--port N]
//       [--cert CHAIN.pem --key KEY.pem] [--token-key KEY.pem]
//       [--relay-address A] [--relay-udp-port N] [--relay-wss-port N] [--relay-country CC]
//       [--relay-name NAME] [--relay-key-hex HEX] [--exit CC:REGION[:ROUTE[:LOCATION]]]...
//       [--page PATH=HOST[,COOKIE]]... [--decoys N] [--unreachable]
//     Serves until SIGTERM or SIGINT; prints "velun-dispatcher listening on ADDRESS:PORT"
//     once ready. Without --page it serves /proxies1 and /proxies2 naming itself (the
//     host of --address), the pages the client's built-in addresses point at.
//   velun-dispatcher add-account --db FILE --username U --password P [--plan N]
//       [--expires-in-days D | --account-expire MS] [--promotion-expire MS] [--inactive]
//       [--device-limit N] [--minimum-version HEX] [--coupon C]
//       [--custom-proxy HOST] [--custom-proxy-cookie C] [--custom-proxy-key-hex HEX]
//   velun-dispatcher encipher TEXT
//     The enciphered form of TEXT, e.g. a page address for "proxyurl".
//   velun-dispatcher proxy-record --hostname H [--ipv4 A] [--cookie C] [--free] [--paying]
//       [--dummy] [--public-key-hex HEX] [--page-line]
//     The record as hex (the value of "proxyImported"), or with --page-line the line a
//     proxy list page carries.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/crypto/converter.hpp"
#include "core/dispatcher/proxy_list_page.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/settings/common.hpp"
#include "reference/dispatcher/dispatcher_proxy_service.hpp"
#include "reference/dispatcher/password_hash.hpp"

namespace {

using namespace velun;
using namespace velun::reference;

// Returned for bad command lines, apart from the 1 used for failures while running.
constexpr int EXIT_USAGE = 2;

// --name value pairs (repeatable), --flag switches and positional words.
struct Arguments {
  // Names keep their leading dashes and switches carry an empty value; equal names keep
  // command-line order, because a multimap inserts after the keys equal to the new one.
  std::multimap<std::string, std::string> values;
  std::vector<std::string> positional;

  // For a repeated name this gives one of its values; all gives every one in order.
  std::optional<std::string> get(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = values.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
  bool has(const std::string& name) const { return values.count(name) > 0; }
};

// Only these words stand alone; every other --word takes the following word as its value, even one
// that starts with dashes.
const std::vector<std::string> SWITCHES = {"--free", "--paying", "--dummy", "--page-line", "--inactive",
                                           "--unreachable"};

// Scanning starts at first, past the command word. A trailing option with nothing after it ends
// parsing with nullopt after the message, and main then exits with EXIT_USAGE without the usage
// text.
std::optional<Arguments> parse(int argc, char** argv, int first) {
  Arguments arguments;
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.starts_with("--")) {
      arguments.positional.push_back(word);
    } else if (std::find(SWITCHES.begin(), SWITCHES.end(), word) != SWITCHES.end()) {
      arguments.values.emplace(word, "");
    } else if (i + 1 < argc) {
      arguments.values.emplace(word, argv[++i]);
    } else {
      std::cerr << "velun-dispatcher: " << word << " needs a value\n";
      return std::nullopt;
    }
  }
  return arguments;
}

// The whole text must be a base-10 integer: "12x", "" and " 12" give nullopt, and so does a value
// beyond int64, since from_chars then reports out of range.
std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

int usage() {
  std::cerr << "usage: velun-dispatcher serve|add-account|encipher|proxy-record [options]\n"
               "(see the head of src/reference/dispatcher/main.cpp for the options)\n";
  return EXIT_USAGE;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<CountryRegionHostsData> parseExit(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // CC:REGION[:ROUTE[:LOCATION]]; the location may hold colons itself.
  while (parts.size() < 3) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  if (parts.size() < 2) return std::nullopt;
  const std::optional<std::int64_t> region = number(parts[1]);
  const std::optional<std::int64_t> route = parts.size() > 2 ? number(parts[2]) : std::int64_t{0};
  if (!region || !route) return std::nullopt;
  CountryRegionHostsData exit(parts[0], *region);
  exit.route = *route;
  if (parts.size() > 3) exit.location = parts[3];
  return exit;
}

int serve(const Arguments& args) {
  const std::optional<std::string> pki = args.get("--pki");
  const std::optional<std::string> db = args.get("--db");
  // Without --pki both --cert and --key are required, so the "." fallback for dir is not used for
  // their paths.
  if (!db || (!pki && (!args.has("--cert") || !args.has("--key")))) return usage();
  const std::string dir = pki.value_or(".");
  DispatcherProxyServiceConfig config;
  config.address = args.get("--address").value_or("127.0.0.1");
  // The default port is 8443; a value outside 0 to 65535 or not a number is a usage error, and 0
  // asks for a free port.
  const std::optional<std::int64_t> port = number(args.get("--port").value_or("8443"));
  if (!port || *port < 0 || *port > 65535) return usage();
  config.port = static_cast<std::uint16_t>(*port);
  config.certificateChainPem = args.get("--cert").value_or(dir + "/dispatcher-proxy.chain.pem");
  config.privateKeyPem = args.get("--key").value_or(dir + "/dispatcher-proxy.key");
  // Without --pki and --token-key the path is empty, which gives unsigned tokens.
  config.tokenKeyPem = args.get("--token-key").value_or(pki ? dir + "/entry-relay.key" : "");
  config.accountsDatabase = *db;
  config.policy.dispatcherReachable = !args.has("--unreachable");

  EntryRelayConfig relay;
  relay.name = args.get("--relay-name").value_or("entry-1");
  relay.address = args.get("--relay-address").value_or("127.0.0.1");
  relay.countryCode = args.get("--relay-country").value_or("JP");
  // A missing or unparsable relay port becomes -1, and only a positive port turns that transport
  // on.
  relay.udpPort = number(args.get("--relay-udp-port")).value_or(-1);
  relay.wssPort = number(args.get("--relay-wss-port")).value_or(-1);
  relay.udpEnabled = relay.udpPort > 0;
  relay.wssEnabled = relay.wssPort > 0;
  relay.publicKeyHex = args.get("--relay-key-hex").value_or(pki ? readTextFile(dir + "/entry-relay.pub.hex") : "");
  for (const std::string& text : args.all("--exit")) {
    const std::optional<CountryRegionHostsData> exit = parseExit(text);
    if (!exit) return usage();
    relay.exits.push_back(*exit);
  }
  // With no --exit the one relay offers US region 1.
  if (relay.exits.empty()) relay.exits.emplace_back("US", 1);
  config.policy.entryRelays.push_back(std::move(relay));

  // A negative count becomes 0, and a missing or unparsable one falls back to 2.
  const std::size_t decoys = static_cast<std::size_t>(std::max<std::int64_t>(0, number(args.get("--decoys")).value_or(2)));
  std::vector<std::string> pages = args.all("--page");
  // The default pages name config.address, the host given by --address, as their proxy.
  if (pages.empty()) pages = {"/proxies1=" + config.address, "/proxies2=" + config.address};
  // "/p=h.example,abc" gives path /p, hostname h.example and cookie abc; without a comma the rest
  // is all hostname and the cookie keeps its default. Each page carries this one proxy, open to
  // free and paying users.
  for (const std::string& page : pages) {
    const std::size_t equals = page.find('=');
    if (equals == std::string::npos) return usage();
    DispatcherProxy proxy;
    const std::string host = page.substr(equals + 1);
    const std::size_t comma = host.find(',');
    proxy.hostname = host.substr(0, comma);
    if (comma != std::string::npos) proxy.cookie = host.substr(comma + 1);
    proxy.freeUsers = proxy.payingUsers = true;
    config.pages[page.substr(0, equals)] = renderProxyListPage({proxy}, decoys);
  }

  boost::asio::io_context io;
  // Copied because config is moved into start below.
  const std::string address = config.address;
  auto service = DispatcherProxyService::start(io.get_executor(), std::move(config));
  // Only a store error arrives as a value here; other setup failures throw and are printed by
  // main.
  if (!service) {
    std::cerr << "velun-dispatcher: cannot open the account store " << *db << ": " << service.error().message() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // Either signal stops the server and the io_context, so io.run returns and serve exits 0.
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*service)->stop();
    io.stop();
  });
  // std::endl flushes, so a process reading stdout sees the ready line before requests are served.
  std::cout << "velun-dispatcher listening on " << address << ":" << (*service)->port() << std::endl;
  io.run();
  return 0;
}

int addAccount(const Arguments& args) {
  const std::optional<std::string> db = args.get("--db");
  Account account;
  account.username = args.get("--username").value_or("");
  account.password = args.get("--password").value_or("");
  if (!db || account.username.empty() || account.password.empty()) return usage();
  const std::int64_t now = ReferenceDispatcher::systemClockMs();
  constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
  account.plan = number(args.get("--plan")).value_or(1);
  // --account-expire, an absolute time in milliseconds, wins over --expires-in-days: 7 days give
  // now + 7 × 86,400,000 = now + 604,800,000 ms, and with neither option the expiry is 30 days
  // out.
  account.accountExpireMs = number(args.get("--account-expire"))
                                .value_or(now + number(args.get("--expires-in-days")).value_or(30) * DAY_MS);
  account.promotionExpireMs = number(args.get("--promotion-expire")).value_or(0);
  account.activated = !args.has("--inactive");
  account.deviceLimit = number(args.get("--device-limit")).value_or(3);
  account.minimumVersion = args.get("--minimum-version").value_or("00000000");
  account.coupon = args.get("--coupon");
  account.customProxy = args.get("--custom-proxy");
  account.customProxyCookie = args.get("--custom-proxy-cookie");
  account.customProxyKeyHex = args.get("--custom-proxy-key-hex");
  auto store = AccountStore::open(*db);
  if (!store) {
    std::cerr << "velun-dispatcher: cannot open " << *db << ": " << store.error().message() << "\n";
    return 1;
  }
  // put replaces an account of the same name and keeps its devices, so running the command again
  // updates an account.
  if (const std::error_code error = (*store)->put(account, PASSWORD_HASH_ITERATIONS)) {
    std::cerr << "velun-dispatcher: cannot store the account: " << error.message() << "\n";
    return 1;
  }
  std::cout << "account " << account.username << " stored\n";
  return 0;
}

int proxyRecord(const Arguments& args) {
  DispatcherProxy proxy;
  proxy.hostname = args.get("--hostname").value_or("");
  proxy.ipv4 = args.get("--ipv4").value_or("");
  proxy.cookie = args.get("--cookie").value_or("");
  proxy.freeUsers = args.has("--free");
  proxy.payingUsers = args.has("--paying");
  proxy.dummy = args.has("--dummy");
  // A key that is not valid hex is a usage error.
  if (const std::optional<std::string> keyHex = args.get("--public-key-hex")) {
    const std::optional<Bytes> key = Converter::parseHex(*keyHex);
    if (!key) return usage();
    proxy.publicKey.emplace(ByteView(*key));
  }
  // --page-line wins; otherwise the record's hex form is printed, and an error from toHex exits 1.
  if (args.has("--page-line")) {
    std::cout << proxyPageLine(proxy, Common::proxyRecordKey()) << "\n";
    return 0;
  }
  Result<std::string> hex = proxy.toHex();
  if (!hex) {
    std::cerr << "velun-dispatcher: " << hex.error().message() << "\n";
    return 1;
  }
  std::cout << *hex << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Options are parsed before the command is looked at, so a parse error shows only the option
  // message, even for an unknown command.
  const std::optional<Arguments> args = parse(argc, argv, 2);
  if (!args) return EXIT_USAGE;
  // Setup failures that throw, such as an unreadable certificate or a taken port, are printed and
  // exit 1.
  try {
    if (command == "serve") return serve(*args);
    if (command == "add-account") return addAccount(*args);
    if (command == "proxy-record") return proxyRecord(*args);
    // encipher needs exactly one positional word; any other count, and any unknown command, falls
    // through to usage.
    if (command == "encipher" && args->positional.size() == 1) {
      std::cout << encryptText(args->positional[0]) << "\n";
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "velun-dispatcher: " << error.what() << "\n";
    return 1;
  }
  return usage();
}

// velun connect: picks an entry relay and an exit location of the stored reply (the
// numbers of velun relays), saves the tunnel configuration with velund and starts the
// tunnel, then waits until it is connected or has failed. A tunnel that is already up
// is replaced by velund in one step with the new choice: traffic stays blocked between
// the old run and the new one.
#include <ostream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/tunnel_commands.hpp"
#include "app/core/connection_choice.hpp"
#include "app/core/relay_lists.hpp"
#include "app/core/tunnel_configuration_builder.hpp"
#include "daemon/control_client.hpp"
#include "daemon/control_protocol.hpp"
#include "core/settings/common.hpp"

namespace velun::cli {
namespace {

std::optional<std::size_t> index(const std::optional<std::string>& text, std::string& error, const char* name) {
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(*text, &used);
    if (used == text->size()) return static_cast<std::size_t>(value);
  } catch (const std::exception&) {
  }
  error = std::string(name) + " wants a number from velun relays";
  return std::nullopt;
}

// "udp", "wss", "wss-udp" as the transfer protocol's raw text.
std::optional<std::string> protocolText(const std::string& option) {
  if (option == "udp") return "UDP";
  if (option == "wss") return "WSS";
  if (option == "wss-udp") return "WSS_UDP";
  return std::nullopt;
}

// A tunnel that runs already is replaced by velund in one step, so that the kill
// switch stays up between the old run and the new one.
std::error_code replaceRunningTunnel(const ConnectorData& connector, const ClientTokenData& token, Common& common) {
  const auto timeout = std::chrono::seconds(5);
  auto velund = daemon::ControlClient::connect(app::PacketTunnelProviderClient::socketPathFromEnvironment(), timeout);
  if (!velund) return velund.error();
  const TunnelConfiguration configuration = app::buildTunnelConfiguration(connector, token, common);
  const auto call = [&velund, timeout](const char* method, const nlohmann::json& params) -> std::error_code {
    Result<nlohmann::json> answer = (*velund)->call(method, params, timeout);
    if (!answer) return answer.error();
    return answer->value("ok", false) ? std::error_code() : make_error_code(daemon::ControlErrc::internalError);
  };
  if (auto error = call("saveConfiguration", {{"configuration", toJson(configuration)}})) return error;
  if (auto error = call("start", {{"replace", true}})) return error;
  return {};
}

}  // namespace

int runConnect(CliContext& context) {
  std::string error;
  const auto args = Arguments::parse(context.words, {{"--entry", "--exit", "--protocol", "--wait-seconds"}, {"--no-wait"}},
                                     error);
  const auto entryArg = args ? index(args->option("--entry"), error, "--entry") : std::nullopt;
  const auto exitArg = args ? index(args->option("--exit"), error, "--exit") : std::nullopt;
  const auto waitArg = args ? index(args->option("--wait-seconds"), error, "--wait-seconds") : std::nullopt;
  const std::optional<std::string> protocol =
      args && args->option("--protocol") ? protocolText(*args->option("--protocol")) : std::nullopt;
  if (args && args->option("--protocol") && !protocol) error = "--protocol is udp, wss or wss-udp";
  if (!args || !error.empty() || !args->positional().empty()) {
    context.err << "velun connect: " << (error.empty() ? "unexpected words" : error) << "\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun connect: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  Common& common = **settings;
  auto reply = common.loadReply();
  if (!reply) {
    context.err << "velun connect: cannot read the settings: " << reply.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  if (!*reply || !(*reply)->token) {
    context.err << "velun connect: no relays or token stored; sign in with velun login first\n";
    return EXIT_REFUSED;
  }
  const std::vector<ConnectorData> entries = app::entryRelaysOf(**reply);
  const std::vector<CountryRegionHostsData> exits = app::exitLocationsOf(entries);
  // Without a number, the choice stored by the last connect.
  const auto stored = [&common](const char* key) {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, common.integer(key).value_or(0)));
  };
  const std::size_t entryIndex = entryArg.value_or(stored("autoentry"));
  const std::size_t exitIndex = exitArg.value_or(stored("autoexit"));
  const std::optional<std::string> preferred = protocol ? protocol : common.text("protocolSelected").value_or(std::nullopt);
  Result<ConnectorData> connector = app::chooseConnector(entries, exits, entryIndex, exitIndex, preferred);
  if (!connector) {
    context.err << "velun connect: " << connector.error().message() << "\n";
    return EXIT_REFUSED;
  }
  // An explicit --protocol is the user's own choice, also where the relay would pick another.
  if (protocol == std::optional<std::string>("WSS_UDP")) connector->selectedProtocol = TransferProtocol::WSS_UDP;
  (void)common.setInteger("autoentry", static_cast<std::int64_t>(entryIndex));
  (void)common.setInteger("autoexit", static_cast<std::int64_t>(exitIndex));

  app::PacketTunnelProviderClient client(*settings);
  if (const std::error_code activation = client.activate()) {
    context.err << "velun connect: velund is not reachable: " << activation.message() << "\n";
    return EXIT_NO_ANSWER;
  }
  Result<app::VpnStatusView> before = client.status();
  const bool running = before && before->status != 0 && before->status != 1;
  const std::error_code started = running ? replaceRunningTunnel(*connector, *(*reply)->token, common)
                                          : client.connect(*connector, *(*reply)->token).error();
  if (started) {
    context.err << "velun connect: velund refused to start the tunnel: " << started.message() << "\n";
    return EXIT_REFUSED;
  }
  if (args->has("--no-wait")) {
    context.out << "connecting\n";
    return EXIT_OK;
  }
  const auto limit = std::chrono::seconds(waitArg.value_or(30));
  const std::optional<app::VpnStatusView> outcome = waitForStatus(client, {3, 1, 0}, limit);
  if (outcome) printStatus(context.out, *outcome);
  if (!outcome || outcome->status != 3) {
    context.err << "velun connect: the tunnel did not come up\n";
    if (outcome && isBlocking(*outcome)) {
      context.err << "velun connect: velund keeps trying; traffic stays blocked until velun disconnect\n";
    }
    return EXIT_REFUSED;
  }
  return EXIT_OK;
}

int runDisconnect(CliContext& context) {
  if (!context.words.empty()) {
    context.err << "velun disconnect: takes no words\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun disconnect: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  app::PacketTunnelProviderClient client(*settings);
  if (const std::error_code error = client.stop()) {
    context.err << "velun disconnect: velund did not stop the tunnel: " << error.message() << "\n";
    return EXIT_NO_ANSWER;
  }
  const std::optional<app::VpnStatusView> outcome = waitForStatus(client, {0, 1}, std::chrono::seconds(10));
  if (!outcome || (outcome->status != 0 && outcome->status != 1)) {
    context.err << "velun disconnect: the tunnel is still up\n";
    return EXIT_REFUSED;
  }
  context.out << "disconnected\n";
  return EXIT_OK;
}

}  // namespace velun::cli

// velun connect: picks an entry relay and an exit location of the stored reply (the
// numbers of velun relays, a name or a country code), saves the tunnel configuration
// with velund and starts the tunnel, then waits until it is connected or has failed. A tunnel that is already up
// is replaced by velund in one step with the new choice: traffic stays blocked between
// the old run and the new one.
#include <ostream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/tunnel_commands.hpp"
#include "app/core/connection_choice.hpp"
#include "app/core/relay_lists.hpp"
#include "app/core/relay_selection.hpp"
#include "app/core/user_messages.hpp"
#include "core/settings/common.hpp"

namespace velun::cli {
namespace {

// Turns an option's text into a number. An absent option gives nullopt and leaves error alone.
// used counts the characters stoul read, so "12s" fails the used == size check. stoul's exceptions
// for no digits or a value out of range end in the same error. In both failure cases the result is
// also nullopt.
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

}  // namespace

int runConnect(CliContext& context) {
  std::string error;
  const auto args = Arguments::parse(context.words, {{"--entry", "--exit", "--protocol", "--wait-seconds"}, {"--no-wait"}},
                                     error);
  // --wait-seconds is only read when the arguments parsed. A bad value sets error, which the check
  // below reports.
  const auto waitArg = args ? index(args->option("--wait-seconds"), error, "--wait-seconds") : std::nullopt;
  const std::optional<std::string> protocol =
      args && args->option("--protocol") ? protocolText(*args->option("--protocol")) : std::nullopt;
  // A --protocol value other than the three names sets error here, so it is reported with the
  // other usage errors.
  if (args && args->option("--protocol") && !protocol) error = "--protocol is udp, wss or wss-udp";
  // Every usage check comes before the settings are opened, so a wrong command line reaches
  // neither velund nor the stored choice.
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
  // Both the stored reply and its token are needed, because the token is handed to velund with the
  // connector below.
  if (!*reply || !(*reply)->token) {
    context.err << "velun connect: no relays or token stored; sign in with velun login first\n";
    return EXIT_REFUSED;
  }
  const std::vector<ConnectorData> entries = app::entryRelaysOf(**reply);
  const std::vector<CountryRegionHostsData> exits = app::exitLocationsOf(entries);
  // Without a number, the choice stored by the last connect.
  const auto stored = [&common](const char* key) {
    // A stored index that is missing counts as 0, and a negative one is raised to 0: -3 becomes 0.
    return static_cast<std::size_t>(std::max<std::int64_t>(0, common.integer(key).value_or(0)));
  };
  std::size_t entryIndex = stored("autoentry");
  std::size_t exitIndex = stored("autoexit");
  if (const auto text = args->option("--entry")) {
    const Result<std::size_t> found = app::findEntryRelay(entries, *text);
    if (!found) {
      context.err << "velun connect: --entry " << *text << ": " << found.error().message() << "\n";
      return EXIT_USAGE;
    }
    entryIndex = *found;
  }
  if (const auto text = args->option("--exit")) {
    const Result<std::size_t> found = app::findExitLocation(exits, *text);
    if (!found) {
      context.err << "velun connect: --exit " << *text << ": " << found.error().message() << "\n";
      return EXIT_USAGE;
    }
    exitIndex = *found;
  }
  // --protocol wins over the stored protocolSelected setting. A failed read of that setting counts
  // as no preference.
  const std::optional<std::string> preferred = protocol ? protocol : common.text("protocolSelected").value_or(std::nullopt);
  // Indices stored by an earlier connect are passed as they are. When chooseConnector fails, the
  // exit code is EXIT_REFUSED, not a usage error.
  Result<ConnectorData> connector = app::chooseConnector(entries, exits, entryIndex, exitIndex, preferred);
  if (!connector) {
    context.err << "velun connect: " << connector.error().message() << "\n";
    return EXIT_REFUSED;
  }
  // An empty notice means there is nothing to report. A non-empty one goes to the error stream,
  // which leaves standard output for the status.
  const std::string notice = app::protocolFallbackNotice(*connector, preferred, connector->selectedProtocol);
  if (!notice.empty()) context.err << "velun connect: " << notice << "\n";
  (void)common.setInteger("autoentry", static_cast<std::int64_t>(entryIndex));
  (void)common.setInteger("autoexit", static_cast<std::int64_t>(exitIndex));

  // The indices were saved just above, before velund is asked, so the next connect without --entry
  // or --exit reuses them even when this one fails. Errors from writing them are ignored.
  app::PacketTunnelProviderClient client(*settings);
  // When velund cannot be activated, the exit code is EXIT_NO_ANSWER. A refusal by velund after
  // that is EXIT_REFUSED.
  if (const std::error_code activation = client.activate()) {
    context.err << "velun connect: " << app::plainError(activation) << "\n";
    return EXIT_NO_ANSWER;
  }
  Result<std::string> action = client.connect(*connector, *(*reply)->token, app::ConnectMode::replace);
  if (!action) {
    // plainError also gets velund's last refusal, so the message can give its reason.
    context.err << "velun connect: " << app::plainError(action.error(), client.lastRefusal()) << "\n";
    return EXIT_REFUSED;
  }
  if (args->has("--no-wait")) {
    context.out << "connecting\n";
    return EXIT_OK;
  }
  // Without --wait-seconds the wait is 30 s. "--wait-seconds 0" is passed on as zero seconds.
  const auto limit = std::chrono::seconds(waitArg.value_or(30));
  // Waits for status 3, 1 or 0. Only 3 counts as success below, so a wait that ends on 1 or 0, or
  // runs out of time, exits with EXIT_REFUSED. The status printed shows relay names in place of
  // indices.
  const std::optional<app::VpnStatusView> outcome = waitForStatus(client, {3, 1, 0}, limit);
  if (outcome) printStatus(context.out, {outcome->status, app::withRelayNames(outcome->details, entries, exits)});
  if (!outcome || outcome->status != 3) {
    context.err << "velun connect: the tunnel did not come up\n";
    // isBlocking tells whether velund still holds traffic blocked. If so, the user learns that
    // only velun disconnect lifts the block.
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
  // When velund does not accept the stop, the exit code is EXIT_NO_ANSWER, as with a failed
  // activation in connect.
  if (const std::error_code error = client.stop()) {
    context.err << "velun disconnect: " << app::plainError(error, client.lastRefusal()) << "\n";
    return EXIT_NO_ANSWER;
  }
  // Waits up to 10 s for status 0 or 1. Running out of time, or any other status, gives
  // EXIT_REFUSED.
  const std::optional<app::VpnStatusView> outcome = waitForStatus(client, {0, 1}, std::chrono::seconds(10));
  if (!outcome || (outcome->status != 0 && outcome->status != 1)) {
    context.err << "velun disconnect: the tunnel is still up\n";
    return EXIT_REFUSED;
  }
  context.out << "disconnected\n";
  return EXIT_OK;
}

}  // namespace velun::cli

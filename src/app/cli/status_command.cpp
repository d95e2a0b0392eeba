// velun status: the tunnel's state as velund reports it; --json prints velund's own
// JSON. --watch follows every change until interrupted: on a terminal the status is
// redrawn in place; otherwise (and with --json) each status is one JSON object per
// line, for scripts.
#include <algorithm>
#include <ostream>
#include <sstream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/tunnel_commands.hpp"
#include "app/core/relay_lists.hpp"
#include "app/core/relay_selection.hpp"
#include "app/core/user_messages.hpp"
#include "daemon/control_client.hpp"

namespace velun::cli {
namespace {

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Replaces what the last call drew with `text`: cursor up over it, clear to the end.
void redraw(std::ostream& out, const std::string& text, std::size_t& shownLines) {
  if (shownLines > 0) out << "\x1b[" << shownLines << "F\x1b[J";
  out << text << std::flush;
  shownLines = lineCount(text);
}

// velund's status with the names of the stored relays, for people (not for --json).
nlohmann::json named(const nlohmann::json& details, CliContext& context) {
  auto settings = context.settings();
  if (!settings) return details;
  const auto reply = (*settings)->loadReply();
  if (!reply || !*reply) return details;
  const std::vector<ConnectorData> entries = app::entryRelaysOf(**reply);
  return app::withRelayNames(details, entries, app::exitLocationsOf(entries));
}

}  // namespace

int runStatus(CliContext& context) {
  std::string error;
  const auto args = Arguments::parse(context.words, {{}, {"--watch", "--json"}}, error);
  if (!args || !args->positional().empty()) {
    context.err << "velun status: " << (error.empty() ? "unexpected words" : error) << "\n";
    return EXIT_USAGE;
  }
  const bool json = args->has("--json");
  if (!args->has("--watch")) {
    auto settings = context.settings();
    app::PacketTunnelProviderClient client(settings ? *settings : nullptr);
    Result<app::VpnStatusView> status = client.status();
    if (!status) {
      context.err << "velun status: " << app::plainError(status.error(), client.lastRefusal()) << "\n";
      return EXIT_NO_ANSWER;
    }
    if (json) {
      context.out << status->details.dump() << "\n";
    } else {
      printStatus(context.out, {status->status, named(status->details, context)});
    }
    return EXIT_OK;
  }
  const bool inPlace = context.outputIsTerminal && !json;
  const auto timeout = std::chrono::seconds(5);
  auto client = daemon::ControlClient::connect(app::PacketTunnelProviderClient::socketPathFromEnvironment(), timeout);
  if (!client) {
    context.err << "velun status: " << app::plainError(client.error()) << "\n";
    return EXIT_NO_ANSWER;
  }
  Result<nlohmann::json> subscribed = (*client)->call("subscribe", nlohmann::json::object(), timeout);
  if (!subscribed || !subscribed->value("ok", false)) {
    context.err << "velun status: velund refused the subscription\n";
    return EXIT_REFUSED;
  }
  std::size_t shownLines = 0;
  nlohmann::json last;
  const auto show = [&](const nlohmann::json& details) {
    last = details;
    if (!inPlace) {
      context.out << details.dump() << std::endl;
      return;
    }
    std::ostringstream text;
    printStatus(text, {details.value("status", 0), named(details, context)});
    redraw(context.out, text.str(), shownLines);
  };
  if (subscribed->contains("result") && (*subscribed)["result"].is_object()) show((*subscribed)["result"]);
  while (true) {
    // The duration ticks on a terminal: redraw at least every second.
    Result<nlohmann::json> event = (*client)->readMessage(inPlace ? std::chrono::seconds(1) : std::chrono::hours(24));
    if (!event) {
      if (event.error() == std::errc::timed_out) {
        if (inPlace && last.is_object()) show(nlohmann::json(last));
        continue;
      }
      context.err << "velun status: " << app::SERVICE_NOT_RUNNING << "\n";
      return EXIT_NO_ANSWER;
    }
    if (!event->contains("status")) continue;
    show((*event)["status"]);
  }
}

}  // namespace velun::cli

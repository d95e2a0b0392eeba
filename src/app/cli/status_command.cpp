// velun status: the tunnel's state as velund reports it; --watch follows every change
// until interrupted, --json prints velund's own JSON.
#include <ostream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/tunnel_commands.hpp"
#include "daemon/control_client.hpp"

namespace velun::cli {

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
      context.err << "velun status: velund is not reachable: " << status.error().message() << "\n";
      return EXIT_NO_ANSWER;
    }
    if (json) {
      context.out << status->details.dump() << "\n";
    } else {
      printStatus(context.out, *status);
    }
    return EXIT_OK;
  }
  const auto timeout = std::chrono::seconds(5);
  auto client = daemon::ControlClient::connect(app::PacketTunnelProviderClient::socketPathFromEnvironment(), timeout);
  if (!client) {
    context.err << "velun status: velund is not reachable: " << client.error().message() << "\n";
    return EXIT_NO_ANSWER;
  }
  Result<nlohmann::json> subscribed = (*client)->call("subscribe", nlohmann::json::object(), timeout);
  if (!subscribed || !subscribed->value("ok", false)) {
    context.err << "velun status: velund refused the subscription\n";
    return EXIT_REFUSED;
  }
  while (true) {
    Result<nlohmann::json> event = (*client)->readMessage(std::chrono::hours(24));
    if (!event) {
      context.err << "velun status: velund went away: " << event.error().message() << "\n";
      return EXIT_NO_ANSWER;
    }
    if (!event->contains("status")) continue;
    const nlohmann::json& details = (*event)["status"];
    if (json) {
      context.out << details.dump() << std::endl;
    } else {
      printStatus(context.out, {details.value("status", 0), details});
      context.out << std::endl;
    }
  }
}

}  // namespace velun::cli

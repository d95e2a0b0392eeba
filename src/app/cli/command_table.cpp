#include "app/cli/command_table.hpp"

#include <array>
#include <ostream>

namespace velun::cli {
namespace {

constexpr std::array COMMANDS = {
    Command{"login", "velun login [--username NAME] [--password PASSWORD | --password-stdin]",
            "sign in to the dispatcher and store the account", runLogin},
    Command{"logout", "velun logout", "forget the stored account, token and relays", runLogout},
    Command{"account", "velun account [--json]", "show the account's plan and expiry date", runAccount},
    Command{"relays", "velun relays [--json] [--cached]", "list the entry relays and exit locations", runRelays},
    Command{"settings", "velun settings get KEY | set KEY VALUE | unset KEY | keys",
            "read or change the shared settings", runSettings},
    Command{"connect", "velun connect [--entry N] [--exit M] [--protocol udp|wss|wss-udp] [--no-wait] [--wait-seconds S]",
            "start the tunnel through the chosen relays and wait until it is up", runConnect},
    Command{"disconnect", "velun disconnect", "stop the tunnel", runDisconnect},
    Command{"status", "velun status [--watch] [--json]", "show the tunnel's state, traffic and ping", runStatus},
    Command{"debug", "velun debug handshake --connector FILE --token FILE [--protocol udp|wss|wss-udp]",
            "run one handshake against a relay and report it (for support)", runDebug},
};

}  // namespace

std::span<const Command> commandTable() { return COMMANDS; }

void printUsage(std::ostream& out) {
  out << "usage: velun [--verbose] COMMAND [OPTIONS]\n";
  for (const Command& command : COMMANDS) out << "  " << command.usage << "\n      " << command.summary << "\n";
}

int runCommand(std::span<const std::string> words, CliContext context) {
  if (words.empty()) {
    printUsage(context.err);
    return EXIT_USAGE;
  }
  for (const Command& command : COMMANDS) {
    if (words[0] == command.name) {
      context.words.assign(words.begin() + 1, words.end());
      return command.run(context);
    }
  }
  context.err << "velun: unknown command " << words[0] << "\n";
  printUsage(context.err);
  return EXIT_USAGE;
}

}  // namespace velun::cli

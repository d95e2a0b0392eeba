/*
 * Holds the fixed table of velun commands and hands a command line to the matching entry's run
 * function. Help, the version and a command's own --help are handled before any run function. An
 * unknown name gets a suggestion from suggestCommand, which compares it with each command name by
 * prefix or by an edit distance that counts a swap of neighbours as one edit. printUsage and
 * printCommandHelp print the table's usage lines, summaries and help texts.
 */
#include "app/cli/command_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <ostream>
#include <vector>

namespace velun::cli {
namespace {

// The order here is the order of the usage listing. findCommand returns the first entry whose name
// matches exactly.
constexpr std::array COMMANDS = {
    Command{"login", "velun login [--username NAME] [--password-stdin]",
            "sign in to the dispatcher and store the account", runLogin,
            "Asks for the account name and the password (the password without echo) unless\n"
            "they are given. --password-stdin reads the password from standard input, for scripts.\n"
            "--password PASSWORD works too, but other users of this computer can see it.\n"},
    Command{"logout", "velun logout", "forget the stored account, token and relays", runLogout,
            "Stops a running tunnel first. The next start uses the default guest account.\n"},
    Command{"account", "velun account [--json]", "show the account's plan and expiry date", runAccount, ""},
    Command{"relays", "velun relays [--json] [--cached]", "list the entry relays and exit locations", runRelays,
            "Numbered from 0; velun connect takes the number, the name or the country code.\n"
            "--cached lists the relays stored by the last request without asking the dispatcher.\n"},
    Command{"settings", "velun settings get KEY | set KEY VALUE | unset KEY | keys",
            "read or change the shared settings", runSettings,
            "velun settings keys lists the keys. Values are checked before they are stored.\n"},
    Command{"connect",
            "velun connect [--entry RELAY] [--exit EXIT] [--protocol udp|wss|wss-udp] [--no-wait] [--wait-seconds S]",
            "start the tunnel through the chosen relays and wait until it is up", runConnect,
            "RELAY is a number of velun relays, a relay's name or a country code (the first relay\n"
            "there); EXIT is a number, a country code (DE), a country with its region (DE1) or a\n"
            "location's name. Without them, the choice of the last connect. --protocol overrides\n"
            "the Transfer Protocol of the settings; when the relay does not offer it, another one\n"
            "is used and velun says so.\n"},
    Command{"disconnect", "velun disconnect", "stop the tunnel", runDisconnect, ""},
    Command{"status", "velun status [--watch] [--json]", "show the tunnel's state, traffic and ping", runStatus,
            "--watch follows every change until interrupted: redrawn in place on a terminal, one\n"
            "JSON object per line otherwise (and with --json).\n"},
    Command{"debug", "velun debug handshake --connector FILE --token FILE [--protocol udp|wss|wss-udp]",
            "run one handshake against a relay and report it (for support)", runDebug, ""},
};

constexpr std::string_view HELP_USAGE = "velun help [COMMAND]";

bool asksForHelp(std::span<const std::string> words) {
  for (const std::string& word : words) {
    // Words after -- belong to the command, so a --help there is passed to the command instead of
    // showing help.
    if (word == "--") return false;
    if (word == "--help" || word == "-h") return true;
  }
  return false;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. Row 0
  // and column 0 are the cost of building a prefix from nothing.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbours costs one edit instead of two: "stauts" against "status" gives 1
      // here, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const Command> commandTable() { return COMMANDS; }

const Command* findCommand(std::string_view name) {
  for (const Command& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::optional<std::string_view> suggestCommand(std::string_view typed) {
  std::optional<std::string_view> best;
  // Only a distance of 0, 1 or 2 can win. The strict < below keeps the earlier command of the
  // table on a tie.
  std::size_t bestDistance = 3;  // more than two edits is another word
  for (const Command& command : COMMANDS) {
    // A typed prefix of two or more characters counts as distance 0, so "co" picks connect. A
    // one-character word is only compared by edits.
    const std::size_t d = command.name.starts_with(typed) && typed.size() >= 2 ? 0 : distance(typed, command.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = command.name;
    }
  }
  // help has no table entry, so it is tried last and only when nothing else matched, within one
  // edit: "hlep" (a swap) or "hel".
  if (!best && distance(typed, "help") <= 1) best = "help";
  return best;
}

void printUsage(std::ostream& out) {
  out << "usage: velun [--verbose] COMMAND [OPTIONS]\n";
  for (const Command& command : COMMANDS) out << "  " << command.usage << "\n      " << command.summary << "\n";
  out << "  " << HELP_USAGE << "\n      show this text, or a command's (also: velun COMMAND --help)\n"
      << "  velun --version\n      show velun's version\n";
}

void printCommandHelp(std::ostream& out, const Command& command) {
  std::string summary(command.summary);
  // Capitalises the first letter so the summary reads as a sentence: "stop the tunnel" is printed
  // as "Stop the tunnel.". The cast to unsigned char keeps bytes above 127 within toupper's range.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  out << "usage: " << command.usage << "\n\n" << summary << ".\n";
  if (!command.help.empty()) out << "\n" << command.help;
}

int runHelp(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  // velun help with no words prints the usage to the output stream and succeeds.
  if (words.empty()) {
    printUsage(out);
    return EXIT_OK;
  }
  if (const Command* command = findCommand(words[0])) {
    printCommandHelp(out, *command);
    return EXIT_OK;
  }
  err << "velun help: unknown command " << words[0] << "\n";
  return EXIT_USAGE;
}

int runCommand(std::span<const std::string> words, CliContext context) {
  // With no words at all, the usage goes to the error stream and the exit code is EXIT_USAGE.
  if (words.empty()) {
    printUsage(context.err);
    return EXIT_USAGE;
  }
  // help and --version are checked before the table because neither has an entry in it.
  if (words[0] == "help") return runHelp(words.subspan(1), context.out, context.err);
  if (words[0] == "--version" || words[0] == "version") {
    context.out << "velun " << VELUN_VERSION << "\n";
    return EXIT_OK;
  }
  if (const Command* command = findCommand(words[0])) {
    // Help wins over running: "velun connect --entry 0 --help" prints connect's help and starts
    // nothing.
    if (asksForHelp(words.subspan(1))) {
      printCommandHelp(context.out, *command);
      return EXIT_OK;
    }
    // The run function sees only the words after the command name. context is this function's own
    // copy, so the caller's is not changed.
    context.words.assign(words.begin() + 1, words.end());
    return command->run(context);
  }
  // No newline here: either the suggestion block or the "see velun help" note ends the line.
  context.err << "velun: unknown command " << words[0];
  if (const std::optional<std::string_view> suggestion = suggestCommand(words[0])) {
    context.err << "\n\nDid you mean this?\n    velun " << *suggestion << "\n";
  } else {
    context.err << " (see velun help)\n";
  }
  return EXIT_USAGE;
}

}  // namespace velun::cli

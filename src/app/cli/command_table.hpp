#pragma once
// The commands of velun. A new command is one entry in commandTable() (command_table.cpp)
// and a run function in a file of its own.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli/cli_context.hpp"

namespace velun::cli {

struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  int (*run)(CliContext& context);
  std::string_view help;  // more than the usage line says; may be empty
};

std::span<const Command> commandTable();
const Command* findCommand(std::string_view name);
// The command a mistyped name most likely meant (at most two edits away, or a prefix).
std::optional<std::string_view> suggestCommand(std::string_view typed);

// Runs "velun COMMAND WORDS...": words[0] is the command name, "help" or "--version".
// "COMMAND --help" (or -h) shows the command's help instead of running it.
int runCommand(std::span<const std::string> words, CliContext context);
void printUsage(std::ostream& out);
void printCommandHelp(std::ostream& out, const Command& command);

// The run functions, one file each.
int runLogin(CliContext& context);
int runRelays(CliContext& context);
int runSettings(CliContext& context);
int runConnect(CliContext& context);
int runDisconnect(CliContext& context);
int runStatus(CliContext& context);
int runDebug(CliContext& context);
int runAccount(CliContext& context);
int runLogout(CliContext& context);

}  // namespace velun::cli

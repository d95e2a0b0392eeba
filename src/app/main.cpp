// velun: the command-line client. Diagnostics of the dispatcher transport stay quiet
// unless --verbose comes first; results go to standard output, errors to standard error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cli/command_table.hpp"
#include "core/base/log.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/common.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  bool verbose = false;
  if (!words.empty() && (words[0] == "--verbose" || words[0] == "-v")) {
    verbose = true;
    words.erase(words.begin());
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h" || words[0] == "help")) {
    velun::cli::printUsage(std::cout);
    return velun::cli::EXIT_OK;
  }
  velun::setLogLinesMuted(!verbose);
  velun::log::muteDiagnostics(!verbose);
  velun::log::muteSystemLines(!verbose);
  velun::cli::CliContext context{.words = {},
                                 .out = std::cout,
                                 .err = std::cerr,
                                 .in = std::cin,
                                 .interactive = ::isatty(STDIN_FILENO) == 1,
                                 .settings = [] { return velun::Common::shared(); },
                                 .dispatcher = velun::DispatcherServiceOptions::fromEnvironment()};
  return velun::cli::runCommand(words, std::move(context));
}

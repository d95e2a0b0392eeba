// velun: the command-line client. Diagnostics of the dispatcher transport stay quiet
// unless --verbose comes first; results go to standard output, errors to standard error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/cli/command_table.hpp"
#include "app/core/group_access.hpp"
#include "app/core/packet_tunnel_provider_client.hpp"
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
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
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
                                 .outputIsTerminal = ::isatty(STDOUT_FILENO) == 1,
                                 .settings = [] { return velun::Common::shared(); },
                                 .dispatcher = velun::DispatcherServiceOptions::fromEnvironment()};
  const int code = velun::cli::runCommand(words, std::move(context));
  // A refused settings file or control socket is most often a missing group membership.
  if (code != velun::cli::EXIT_OK && code != velun::cli::EXIT_USAGE) {
    const std::string advice = velun::app::groupAccessAdvice(
        velun::Common::databasePath(), velun::app::PacketTunnelProviderClient::socketPathFromEnvironment());
    if (!advice.empty()) std::cerr << "velun: " << advice << "\n";
  }
  return code;
}

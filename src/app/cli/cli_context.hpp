#pragma once
// What every command gets: its words, the streams, and how to reach the shared
// settings and the dispatcher. Tests build one with string streams and a settings
// file of their own.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/dispatcher/dispatcher_service_options.hpp"

namespace velun {
class Common;
}

namespace velun::cli {

// Exit codes a script can rely on.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_REFUSED = 1,      // the dispatcher answered with another code than success, or a value was refused
  EXIT_USAGE = 2,        // the command line was wrong
  EXIT_NO_ANSWER = 3,    // no reply from any dispatcher proxy in time
  EXIT_SETTINGS = 4,     // the shared settings could not be read or written
};

struct CliContext {
  std::vector<std::string> words;  // after the command name
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool interactive = false;  // standard input is a terminal: prompts are allowed
  bool outputIsTerminal = false;  // standard output is a terminal: status --watch redraws in place
  std::function<Result<std::shared_ptr<Common>>()> settings;
  DispatcherServiceOptions dispatcher;
  std::chrono::milliseconds dispatcherWait{std::chrono::seconds(10)};
};

}  // namespace velun::cli

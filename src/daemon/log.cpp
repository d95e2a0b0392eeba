#include "daemon/log.hpp"

#include "core/base/log.hpp"

namespace velun::daemon {

// velund's lines go through the one log facility, unmuted: velund has no result of
// its own on standard output that they could disturb.
void logLine(std::string_view message) { log::detail::writeLine(stderr, message, {}); }

void logLine(std::string_view message, std::string_view value) { log::detail::writeLine(stderr, message, value); }

}  // namespace velun::daemon

#pragma once
// One plain line per event on standard error, which journald files under velund.
#include <string_view>

namespace velun::daemon {

void logLine(std::string_view message);
void logLine(std::string_view message, std::string_view value);

}  // namespace velun::daemon

#include "daemon/log.hpp"

#include <cstdio>
#include <string>

namespace velun::daemon {

void logLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logLine(std::string_view message, std::string_view value) {
  logLine(std::string(message) + std::string(value));
}

}  // namespace velun::daemon

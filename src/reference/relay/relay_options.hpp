#pragma once
// Command line of velun-relay.
#include <string>
#include <variant>
#include <vector>

#include "reference/relay/relay_service.hpp"

namespace velun::reference {

struct RelayOptions {
  RelayServiceConfig config;
  bool help = false;
};

// The options, or the reason they cannot be used.
std::variant<RelayOptions, std::string> parseRelayOptions(const std::vector<std::string>& arguments);

extern const char* const RELAY_USAGE;

}  // namespace velun::reference

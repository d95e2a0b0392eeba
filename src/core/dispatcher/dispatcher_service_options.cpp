/*
 * Builds the service options from environment variables, keeping the default for each one that is
 * unset or empty.
 */
#include "core/dispatcher/dispatcher_service_options.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velun {
namespace {

// An empty variable is treated the same as an unset one.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

DispatcherServiceOptions DispatcherServiceOptions::fromEnvironment() {
  DispatcherServiceOptions options;
  if (const char* port = environment(PROXY_PORT_ENVIRONMENT)) {
    const std::string_view text(port);
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be decimal digits that fit 16 bits and are not zero. "8080" is taken,
    // while "8080x", "70000" and "0" leave the default port.
    if (error == std::errc() && end == text.data() + text.size() && value != 0) options.proxyPort = value;
  }
  if (const char* url = environment(PROXY_URL_ENVIRONMENT)) options.builtInProxyUrl = url;
  if (const char* url = environment(PROXY_URL_2_ENVIRONMENT)) options.builtInProxyUrl2 = url;
  return options;
}

}  // namespace velun

// One control request line: parsed or refused with an error line; configurations inside are decoded strictly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/tunnel_configuration.hpp"
#include "daemon/control_protocol.hpp"

// Each input is treated as one request line. The run aborts only when a rule below breaks, so a
// crash points at parseRequest, errorLine, configurationFromJson or replyLine.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun::daemon;
  const std::string_view line(static_cast<const char*>(static_cast<const void*>(data)), size);
  const auto parsed = parseRequest(line);
  if (!parsed.request) {
    // A refused line must carry an error code. A result with neither a request nor an error
    // aborts.
    if (!parsed.error) std::abort();
    const auto reply = errorLine(parsed.id, parsed.error, parsed.detail);
    // The error reply must be non-empty and end in a newline, because replies are framed as lines.
    if (reply.empty() || reply.back() != '\n') std::abort();
    return 0;
  }
  // Only a configuration parameter is decoded, and its result is discarded.
  if (const auto it = parsed.request->params.find("configuration"); it != parsed.request->params.end()) {
    (void)velun::configurationFromJson(*it);
  }
  (void)replyLine(parsed.request->id, parsed.request->params);
  return 0;
}

// The saved configuration file: what decodes encodes back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/tunnel_configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun;
  const std::string_view text(static_cast<const char*>(static_cast<const void*>(data)), size);
  // With exceptions off, invalid JSON yields a discarded value instead of throwing, so malformed
  // text just ends the run.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  const auto configuration = configurationFromJson(j);
  if (!configuration) return 0;
  // Round trip: encode, dump to text, parse and decode again. Anything that decoded once must come
  // back equal, or the run aborts.
  const auto again = configurationFromJson(nlohmann::json::parse(toJson(*configuration).dump()));
  if (!again || !(*again == *configuration)) std::abort();
  return 0;
}

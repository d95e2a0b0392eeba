// velund's settings file: any bytes give an error or settings that encode and
// decode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/daemon_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun::daemon;
  const auto settings = decodeDaemonSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  const auto again = decodeDaemonSettings(encodeDaemonSettings(*settings));
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}

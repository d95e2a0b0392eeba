// The applied-state file: decoded strictly, and what decodes encodes back to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/applied_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(static_cast<const char*>(static_cast<const void*>(data)), size);
  const auto state = velun::platform::decodeAppliedState(text);
  if (state) {
    const auto again = velun::platform::decodeAppliedState(velun::platform::encodeAppliedState(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}

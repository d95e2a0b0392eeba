// A dispatcher request as the reference dispatcher receives it.
#include "core/records/request.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::strictRoundTrip<velun::Request>(velun::ByteView(data, size),
                                               [](const velun::Request& request) { return request.encode(); });
  return 0;
}

// Never-failing decoder of ConnectorData: no input may crash it, and what it returns must
// survive its own encoding.
#include "core/records/connector_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::lenientRoundTrip<velun::ConnectorData>(velun::fuzz::asText(data, size));
  return 0;
}

// The exit relay hello as the reference relay receives it.
#include "core/records/exit_relay_client_hello_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::strictRoundTrip<velun::ExitRelayClientHelloData>(
      velun::ByteView(data, size), [](const velun::ExitRelayClientHelloData& hello) { return hello.encode(); });
  return 0;
}

// A client hello as the reference relay receives it.
#include "core/records/client_hello_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velun::fuzz::strictRoundTrip<velun::ClientHelloData>(velun::ByteView(data, size),
                                                       [](const velun::ClientHelloData& hello) { return hello.encode(); });
  return 0;
}

// A relay's server hello as it arrives from the network.
#include "core/records/server_hello_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velun::ServerHelloData;
  const velun::ByteView bytes(data, size);
  velun::fuzz::strictRoundTrip<ServerHelloData>(bytes, [](const ServerHelloData& hello) {
    auto text = hello.encode();
    velun::fuzz::check(static_cast<bool>(text));  // what decoded can be expressed again
    return *text;
  });
  if (auto hello = ServerHelloData::decode(bytes)) {
    if (auto signedData = hello->signedData()) velun::fuzz::check(signedData->size() >= 4 + ServerHelloData::SPKI_LENGTH);
    (void)hello->describe();
  }
  return 0;
}

// The dispatcher's reply, from the network or from the stored "reply0x02" setting.
#include "core/records/reply0x02_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velun::fuzz::asText(data, size);
  auto reply = velun::Reply0x02Data::decode(text);
  if (!reply) return 0;
  const std::string first = reply->encode();
  auto again = velun::Reply0x02Data::decode(first);
  velun::fuzz::check(static_cast<bool>(again));
  velun::fuzz::check(again->encode() == first);
  return 0;
}

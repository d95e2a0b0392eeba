// rtnetlink replies and recorded requests: any bytes are parsed without reading out of bounds.
#include <cstddef>
#include <cstdint>

#include "platform/linux/rtnl_describe.hpp"
#include "platform/linux/rtnl_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun::platform::rtnl;
  const velun::ByteView bytes(data, size);
  (void)describeRequest(bytes);
  for (const auto& message : splitMessages(bytes)) {
    (void)parseLink(message);
    (void)parseRoute(message);
    (void)parseAddress(message);
    (void)parseRule(message);
    (void)parseErrorCode(message);
  }
  return 0;
}

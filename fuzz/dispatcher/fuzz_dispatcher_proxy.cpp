// A proxy record as "proxyImported" or a page holds it: never read past its end, and
// a version 1 record that decodes encodes back to the same fields.
#include <cstdlib>

#include "core/dispatcher/dispatcher_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velun::ByteView record(data, size);
  velun::Result<velun::DispatcherProxy> proxy = velun::DispatcherProxy::decode(record);
  if (!proxy || size == 0 || data[0] != velun::DispatcherProxy::FORMAT_VERSION) return 0;
  velun::Result<velun::Bytes> encoded = proxy->encode();
  if (!encoded) std::abort();
  velun::Result<velun::DispatcherProxy> again = velun::DispatcherProxy::decode(*encoded);
  if (!again || !(*again == *proxy)) std::abort();
  return 0;
}

#pragma once
// The narrow way to the kernel's rtnetlink: requests in, acknowledgements or
// replies out. The Linux implementation is NetlinkSocket; tests use
// RecordingNetlinkChannel, which keeps a transcript of the requests.
#include <system_error>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun::platform {

class NetlinkChannel {
 public:
  virtual ~NetlinkChannel() = default;
  // A request that the kernel acknowledges; a refusal comes back as its errno.
  virtual std::error_code execute(ByteView request) = 0;
  // A request answered with messages: a dump, or the reply to a route lookup.
  virtual Result<std::vector<Bytes>> query(ByteView request) = 0;
};

}  // namespace velun::platform

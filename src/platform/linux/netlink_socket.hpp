#pragma once
// NetlinkChannel over a NETLINK_ROUTE socket (libmnl). Every receive has a
// deadline: the kernel answers at once, so a silent socket is an error.
#include <chrono>
#include <memory>

#include "platform/linux/netlink_channel.hpp"

struct mnl_socket;

namespace velun::platform {

class NetlinkSocket final : public NetlinkChannel {
 public:
  static Result<std::unique_ptr<NetlinkSocket>> open(
      std::chrono::milliseconds replyTimeout = std::chrono::milliseconds(2000));
  ~NetlinkSocket() override;

  std::error_code execute(ByteView request) override;
  Result<std::vector<Bytes>> query(ByteView request) override;

 private:
  explicit NetlinkSocket(mnl_socket* socket);
  Bytes numbered(ByteView request);

  mnl_socket* socket_;
  unsigned portId_;
  unsigned sequence_ = 0;
};

}  // namespace velun::platform

/*
 * Tags a socket with RoutingMark::kMark so that its packets are routed by the main table, not the
 * tunnel's.
 */
#include "platform/linux/routing_mark.hpp"

#include <sys/socket.h>

#include "platform/linux/platform_error.hpp"

namespace velun::platform {

std::error_code applyRoutingMark(int fd) {
  const std::uint32_t mark = RoutingMark::kMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return lastSystemError();
  return {};
}

}  // namespace velun::platform

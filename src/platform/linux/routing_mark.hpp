#pragma once
// Loop-free routing for the tunnel's own traffic. While the tunnel is up, every
// packet without the mark is routed by Velun's table (default route into the
// tunnel); packets carrying the mark use the main table and leave through the
// physical link. Every outer socket of the daemon (UDP to the relay, the
// WebSocket's TCP, dispatcher requests) must carry the mark: call
// applyRoutingMark(fd) before connecting it.
#include <cstdint>
#include <system_error>

namespace velun::platform {

struct RoutingMark {
  static constexpr std::uint32_t kMark = 0x5645;     // SO_MARK of outer sockets
  static constexpr std::uint32_t kTable = 0x5645;    // Velun's routing table
  // `lookup main suppress_prefixlength 0` first, then `not fwmark M lookup T`.
  static constexpr std::uint32_t kSuppressRulePriority = 5208;
  static constexpr std::uint32_t kTableRulePriority = 5209;
};

// Sets SO_MARK on a socket (needs CAP_NET_ADMIN).
std::error_code applyRoutingMark(int fd);

}  // namespace velun::platform

#pragma once
// What the tunnel needs from the daemon around it: the shared settings, TLS that
// trusts the intermediate only, the routing mark on every outer socket, and the
// account refresh (a helper process whose end is awaited on `executor`).
#include <boost/asio/any_io_executor.hpp>

#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace velun::tunnel {

ProviderDependencies daemonTunnelDependencies(const boost::asio::any_io_executor& executor);

}  // namespace velun::tunnel

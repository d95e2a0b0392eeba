#pragma once
// What the tunnel needs from the daemon around it: the shared settings, TLS that
// trusts the intermediate only, the routing mark on every outer socket.
#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace velun::tunnel {

ProviderDependencies daemonTunnelDependencies();

}  // namespace velun::tunnel

#pragma once
// The IPv4 networks the machine sits on, for the kill switch's "allow local
// network": each address of an up interface with its prefix, masked. Loopback
// and point-to-point links (the tunnel itself, other tunnels) are left out.
#include <vector>

#include "platform/linux/ipv4.hpp"

namespace velun::platform {

std::vector<Ipv4Prefix> localIpv4Networks();

// The network part of a prefix: 10.201.1.2/24 -> 10.201.1.0/24.
Ipv4Prefix maskedPrefix(const Ipv4Prefix& prefix);

}  // namespace velun::platform

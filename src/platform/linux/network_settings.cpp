#include "platform/linux/network_settings.hpp"

namespace velun::platform {

bool isValid(const TunnelNetworkSettings& settings) {
  // 68 is the smallest MTU IPv4 allows; 65535 the largest a TUN device takes.
  if (settings.mtu && (*settings.mtu < 68 || *settings.mtu > 65535)) return false;
  if (settings.ipv4) {
    for (const auto& address : settings.ipv4->addresses) {
      if (address.address.isUnspecified()) return false;
    }
    if (!settings.ipv4->includedRoutes.empty() && settings.ipv4->addresses.empty()) return false;
  }
  return true;
}

}  // namespace velun::platform

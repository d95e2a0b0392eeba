/*
 * Lists the IPv4 networks of the machine's up, non-loopback, non-point-to-point interfaces from
 * getifaddrs. Each one is masked down to its network part and listed once.
 */
#include "platform/linux/local_networks.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velun::platform {

Ipv4Prefix maskedPrefix(const Ipv4Prefix& prefix) {
  Ipv4Prefix masked = prefix;
  for (std::size_t i = 0; i < 4; ++i) {
    const int bits = std::clamp(static_cast<int>(prefix.length) - static_cast<int>(i) * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(bits == 0 ? 0 : (0xff << (8 - bits)) & 0xff);
    masked.address.octets[i] = static_cast<std::uint8_t>(prefix.address.octets[i] & mask);
  }
  return masked;
}

std::vector<Ipv4Prefix> localIpv4Networks() {
  std::vector<Ipv4Prefix> networks;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the result is an empty list rather than an error.
  if (::getifaddrs(&list) != 0) return networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    sockaddr_in address{};
    sockaddr_in mask{};
    // The addresses are copied into local sockaddr_in values instead of being cast in place.
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
    Ipv4Prefix prefix;
    std::memcpy(prefix.address.octets.data(), &address.sin_addr, 4);
    // The prefix length is the count of set bits in the mask; the byte order of s_addr does not
    // change that count.
    prefix.length = static_cast<std::uint8_t>(__builtin_popcount(mask.sin_addr.s_addr));
    prefix = maskedPrefix(prefix);
    // Two addresses on the same network give the same masked prefix, so it is added only once.
    if (std::find(networks.begin(), networks.end(), prefix) == networks.end()) networks.push_back(prefix);
  }
  ::freeifaddrs(list);
  return networks;
}

}  // namespace velun::platform

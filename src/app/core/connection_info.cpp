/*
 * Builds the relay lists from a reply. Exit locations derive from the entry relays, and a reply
 * lacking either list yields nothing, token included.
 */
#include "app/core/connection_info.hpp"

#include "app/core/relay_lists.hpp"

namespace velun::app {

std::optional<ConnectionInfo> ConnectionInfo::fromReply(const Reply0x02Data& reply) {
  ConnectionInfo info;
  info.entryRelays = entryRelaysOf(reply);
  info.exitRelays = exitLocationsOf(info.entryRelays);
  if (info.entryRelays.empty() || info.exitRelays.empty()) return std::nullopt;
  info.clientToken = reply.token;
  return info;
}

}  // namespace velun::app

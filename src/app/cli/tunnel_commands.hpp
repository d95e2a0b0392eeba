#pragma once
// What connect, disconnect and status share: reaching velund and showing its status.
#include <chrono>
#include <iosfwd>
#include <optional>

#include "app/core/packet_tunnel_provider_client.hpp"

namespace velun::cli {

// "connected", "disconnected", ... for a raw status.
const char* statusName(int status);

void printStatus(std::ostream& out, const app::VpnStatusView& status);
// velund's kill switch is up: nothing leaves outside the tunnel.
bool isBlocking(const app::VpnStatusView& status);

// Polls velund until the status is one of `wanted` or the time is up; the last status seen.
std::optional<app::VpnStatusView> waitForStatus(app::PacketTunnelProviderClient& client,
                                                std::initializer_list<int> wanted, std::chrono::milliseconds limit);

}  // namespace velun::cli

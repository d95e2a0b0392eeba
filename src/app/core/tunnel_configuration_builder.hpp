#pragma once
// The tunnel configuration the app saves with velund before starting the tunnel:
// both records as JSON bytes, the switches of the shared settings as text, and the
// relay's address as the server address (empty when it cannot be derived).
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/settings/common.hpp"
#include "core/records/tunnel_configuration.hpp"

namespace velun::app {

inline constexpr std::int64_t DEFAULT_MTU = 1400;

TunnelConfiguration buildTunnelConfiguration(const ConnectorData& connector, const ClientTokenData& token,
                                                     Common& common);

}  // namespace velun::app

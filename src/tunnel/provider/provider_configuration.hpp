#pragma once
// What the provider takes from the saved tunnel configuration, and the network
// settings it asks for.
//
// The tunnel interface gets an address of Velun's own, TUNNEL_INTERFACE_ADDRESS from
// the shared address space 100.64.0.0/10, and never the relay's: with the relay's
// address on a local interface the kernel would deliver the tunnel's own datagrams to
// the relay locally and nothing would leave the machine.
#include <optional>
#include <string>

#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/records/tunnel_configuration.hpp"
#include "platform/linux/network_settings.hpp"

namespace velun::tunnel {

inline constexpr std::string_view TUNNEL_INTERFACE_ADDRESS = "100.64.0.2/32";
inline constexpr std::string_view TUNNEL_DNS_SERVERS = "8.8.8.8,8.8.4.4";

struct ProviderConfiguration {
  ClientTokenData clientToken;
  Bytes clientTokenJSON;  // exactly as received, for the WebSocket handshake
  ConnectorData connector;
  std::optional<int> mtu;  // "mtu" when it is a base-10 integer
  std::string serverAddress;
  ~ProviderConfiguration() { wipe(clientTokenJSON); }
};

enum class ConfigurationProblem { missingRecords, undecodableRecords };

// The records must be present as binary and be JSON objects; the decoders
// themselves never fail (a bad key leaves defaults behind it).
std::optional<ProviderConfiguration> readProviderConfiguration(const TunnelConfiguration& configuration,
                                                               ConfigurationProblem& problem);

// Address TUNNEL_INTERFACE_ADDRESS, everything routed into the tunnel, the MTU when
// given, every lookup to the tunnel's DNS servers, the relay as the remote address.
platform::TunnelNetworkSettings tunnelNetworkSettings(const ProviderConfiguration& configuration);

}  // namespace velun::tunnel

/*
 * Fills a TunnelConfiguration from the connector and token records and the shared settings. Each
 * provider value is stored as bytes or text, and the tunnel is always marked enabled.
 */
#include "app/core/tunnel_configuration_builder.hpp"

namespace velun::app {
namespace {

// A setting that cannot be read counts as "false", the same as a stored false.
std::string flag(const Result<bool>& value) { return value.ok() && *value ? "true" : "false"; }

}  // namespace

TunnelConfiguration buildTunnelConfiguration(const ConnectorData& connector, const ClientTokenData& token,
                                                     Common& common) {
  TunnelConfiguration configuration;
  configuration.providerConfiguration["connectorData"] = toBytes(connector.encode());
  configuration.providerConfiguration["clientToken"] = toBytes(token.encode());
  const Result<std::int64_t> mtu = common.integer("mtu");
  // An unreadable, zero or negative MTU falls back to DEFAULT_MTU. For example, a stored 0 becomes
  // "1400". Positive values are not range-checked here.
  configuration.providerConfiguration["mtu"] = std::to_string(mtu.ok() && *mtu >= 1 ? *mtu : DEFAULT_MTU);
  configuration.providerConfiguration["autoReconnect"] = flag(common.autoReconnect());
  configuration.providerConfiguration["persistentConnection"] = flag(common.obfuscateVelunPacketHeader());
  configuration.providerConfiguration["appName"] = std::string("Velun");
  // Without geo info or a relay address, serverAddress becomes empty.
  const std::optional<std::string> address = connector.geoInfo ? connector.geoInfo->relayAddress() : std::nullopt;
  configuration.serverAddress = address.value_or("");
  configuration.enabled = true;
  return configuration;
}

}  // namespace velun::app

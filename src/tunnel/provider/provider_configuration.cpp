/*
 * Turns the saved configuration records into a ProviderConfiguration and derives the network
 * settings requested for the tunnel. Reading checks that both records exist and parse as JSON
 * objects before decoding them, and reports the first failing check through the problem argument.
 * The settings come from the decoded configuration plus the fixed address and DNS constants.
 */
#include "tunnel/provider/provider_configuration.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace velun::tunnel {
namespace {

bool isJsonObject(ByteView bytes) {
  const auto text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Parsing without exceptions: malformed text yields a discarded value instead of throwing, so
  // bad bytes become a false result.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  return !json.is_discarded() && json.is_object();
}

std::optional<int> parseMtu(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 10);
  // Trailing text or an out-of-range number rejects the whole value: "1500" gives 1500, while
  // "1500 " or "99999999999" gives no MTU.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProviderConfiguration> readProviderConfiguration(const TunnelConfiguration& configuration,
                                                               ConfigurationProblem& problem) {
  const std::optional<Bytes> token = configuration.binary("clientToken");
  const std::optional<Bytes> connector = configuration.binary("connectorData");
  if (!token || !connector) {
    problem = ConfigurationProblem::missingRecords;
    return std::nullopt;
  }
  if (!isJsonObject(*token) || !isJsonObject(*connector)) {
    problem = ConfigurationProblem::undecodableRecords;
    return std::nullopt;
  }
  ProviderConfiguration result;
  result.clientTokenJSON = *token;
  result.clientToken = ClientTokenData::decode(std::string_view(reinterpret_cast<const char*>(token->data()), token->size()));
  result.connector =
      ConnectorData::decode(std::string_view(reinterpret_cast<const char*>(connector->data()), connector->size()));
  result.mtu = parseMtu(configuration.text("mtu"));
  result.serverAddress = configuration.serverAddress;
  return result;
}

platform::TunnelNetworkSettings tunnelNetworkSettings(const ProviderConfiguration& configuration) {
  platform::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = configuration.serverAddress;
  platform::Ipv4Settings ipv4;
  ipv4.addresses = {*platform::Ipv4Prefix::parse(TUNNEL_INTERFACE_ADDRESS)};
  ipv4.includedRoutes = {platform::Ipv4Prefix::defaultRoute()};
  settings.ipv4 = ipv4;
  settings.mtu = configuration.mtu;
  platform::DnsSettings dns;
  std::string_view servers = TUNNEL_DNS_SERVERS;
  while (!servers.empty()) {
    const std::size_t comma = servers.find(',');
    if (const auto address = platform::Ipv4Address::parse(servers.substr(0, comma))) dns.servers.push_back(*address);
    servers = comma == std::string_view::npos ? std::string_view{} : servers.substr(comma + 1);
  }
  dns.matchDomains = {""};
  settings.dns = dns;
  return settings;
}

}  // namespace velun::tunnel

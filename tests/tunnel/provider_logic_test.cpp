/*
 * Tests the tunnel provider's decision logic. PathChangeTracker gets a sequence of path statuses
 * and answers, step by step, whether to reconnect. readProviderConfiguration checks the token and
 * connector records and an optional MTU. tunnelNetworkSettings then turns the accepted
 * configuration into platform network settings. Two helpers build the PathStatus values and
 * TunnelConfiguration dictionaries, so each test feeds the code under test directly.
 */
#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "tunnel/provider/path_change_tracker.hpp"
#include "tunnel/provider/provider_configuration.hpp"

namespace velun::tunnel {
namespace {

// Sets only the satisfied flag and the three interface-kind flags; every other PathStatus field
// keeps its default.
platform::PathStatus path(bool satisfied, bool wifi, bool cellular, bool wired) {
  platform::PathStatus status;
  status.satisfied = satisfied;
  status.usesWifi = wifi;
  status.usesCellular = cellular;
  status.usesWired = wired;
  return status;
}

TEST(PathChangeTracker, ReconnectsOnNewInterfaceKindsAndReturningPaths) {
  struct Step {
    const char* what;
    platform::PathStatus status;
    bool reconnect;
  };
  // Every step goes to the same tracker in order, so each expectation depends on the steps before
  // it. A lost network gives no reconnect, but the same wired path returning afterwards does.
  // Dropping cellular gives none. After a satisfied path with no known kind, the next Wi-Fi path
  // is treated like the very first one.
  const Step steps[] = {
      {"first Wi-Fi path", path(true, true, false, false), false},
      {"same Wi-Fi again", path(true, true, false, false), false},
      {"Wi-Fi to wired", path(true, false, false, true), true},
      {"network lost", path(false, false, false, false), false},
      {"same wired back", path(true, false, false, true), true},
      {"cellular added", path(true, false, true, true), true},
      {"cellular lost again", path(true, false, false, true), false},
      {"a path without known kinds", path(true, false, false, false), false},
      {"Wi-Fi after that is a first path", path(true, true, false, false), false},
  };
  PathChangeTracker tracker;
  // The step's label goes into the failure message, so a mismatch names the step that broke.
  for (const auto& step : steps) EXPECT_EQ(tracker.update(step.status), step.reconnect) << step.what;
}

// The server address is fixed. An absent optional leaves its key out of the dictionary altogether,
// which is how the missing-record case is built. The token and connector are stored as bytes, the
// MTU as a string.
TunnelConfiguration configuration(std::optional<std::string> token, std::optional<std::string> connector,
                                          std::optional<std::string> mtu) {
  TunnelConfiguration result;
  result.serverAddress = "10.9.0.1";
  if (token) result.providerConfiguration["clientToken"] = toBytes(*token);
  if (connector) result.providerConfiguration["connectorData"] = toBytes(*connector);
  if (mtu) result.providerConfiguration["mtu"] = *mtu;
  return result;
}

// The same problem variable is reused across calls, so each expectation reads the value left by
// the call just before it. An array connector and a token that is not JSON both give
// undecodableRecords. The accepted token's bytes come back unchanged.
TEST(ProviderConfiguration, RecordsMustBePresentAndBeJsonObjects) {
  ConfigurationProblem problem{};
  EXPECT_FALSE(readProviderConfiguration(configuration(std::nullopt, "{}", "1400"), problem));
  EXPECT_EQ(problem, ConfigurationProblem::missingRecords);
  EXPECT_FALSE(readProviderConfiguration(configuration("{}", "[1]", "1400"), problem));
  EXPECT_EQ(problem, ConfigurationProblem::undecodableRecords);
  EXPECT_FALSE(readProviderConfiguration(configuration("{not json", "{}", "1400"), problem));
  EXPECT_EQ(problem, ConfigurationProblem::undecodableRecords);
  const auto good = readProviderConfiguration(configuration(R"({"v":1})", "{}", "1400"), problem);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->clientTokenJSON, toBytes(R"({"v":1})"));
}

// Trailing letters ("14x"), an empty string, an absent key and a value too large for int each
// leave mtu empty, but the configuration is still accepted. The network settings carry the same
// optional MTU.
TEST(ProviderConfiguration, MtuIsUsedOnlyWhenItParses) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> mtu;
  } cases[] = {{"1400", 1400}, {"1280", 1280}, {"14x", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
               {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    ConfigurationProblem problem{};
    const auto conf = readProviderConfiguration(configuration("{}", "{}", c.text), problem);
    ASSERT_TRUE(conf.has_value());
    EXPECT_EQ(conf->mtu, c.mtu) << c.text.value_or("(absent)");
    EXPECT_EQ(tunnelNetworkSettings(*conf).mtu, c.mtu);
  }
}

TEST(ProviderConfiguration, SettingsUseVelunsOwnAddressAndRouteEverything) {
  ConfigurationProblem problem{};
  const auto conf = readProviderConfiguration(configuration("{}", "{}", "1400"), problem);
  const platform::TunnelNetworkSettings settings = tunnelNetworkSettings(*conf);
  EXPECT_EQ(settings.tunnelRemoteAddress, "10.9.0.1");
  ASSERT_TRUE(settings.ipv4.has_value());
  ASSERT_EQ(settings.ipv4->addresses.size(), 1u);
  EXPECT_EQ(settings.ipv4->addresses[0], *platform::Ipv4Prefix::parse("100.64.0.2/32"));
  ASSERT_EQ(settings.ipv4->includedRoutes.size(), 1u);
  EXPECT_EQ(settings.ipv4->includedRoutes[0], platform::Ipv4Prefix::defaultRoute());
  ASSERT_TRUE(settings.dns.has_value());
  EXPECT_EQ(settings.dns->servers.size(), 2u);
  EXPECT_EQ(settings.dns->matchDomains, std::vector<std::string>{""});
  // As a last check, the whole settings object must pass the platform's own validation.
  EXPECT_TRUE(platform::isValid(settings));
}

}  // namespace
}  // namespace velun::tunnel

#include <gtest/gtest.h>

#include "app/core/connection_choice.hpp"
#include "app/core/relay_lists.hpp"
#include "app/core/tunnel_configuration_builder.hpp"

namespace velun::app {
namespace {

ConnectorData relay(bool udpEnabled, std::int64_t udpPort, bool wssEnabled, std::int64_t wssPort,
                    std::optional<TransferProtocol> sent = std::nullopt) {
  ConnectorData c;
  c.udpEnabled = udpEnabled;
  c.udpPort = udpPort;
  c.wssEnabled = wssEnabled;
  c.wssPort = wssPort;
  c.selectedProtocol = sent;
  return c;
}

TEST(ConnectionChoice, ProtocolTable) {
  struct Case {
    const char* name;
    ConnectorData connector;
    std::optional<std::string> selected;
    std::optional<TransferProtocol> expected;
  };
  const Case cases[] = {
      {"nothing stored, WSS offered", relay(true, 1, true, 2), std::nullopt, TransferProtocol::WSS},
      {"nothing stored, WSS off", relay(true, 1, false, 2), std::nullopt, TransferProtocol::UDP},
      {"WSS wanted, no port", relay(true, 1, true, -1), "WSS", TransferProtocol::UDP},
      {"UDP wanted and offered", relay(true, 1, true, 2), "UDP", TransferProtocol::UDP},
      {"UDP wanted, port -1", relay(true, -1, true, 2), "UDP", TransferProtocol::WSS},
      {"HTTPS keeps the dispatcher's", relay(true, 1, true, 2, TransferProtocol::WSS_UDP), "HTTPS",
       TransferProtocol::WSS_UDP},
      {"unknown text as nothing stored", relay(true, 1, true, 2), "carrier pigeon", TransferProtocol::WSS},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseProtocol(c.connector, c.selected), c.expected) << c.name;
}

TEST(ConnectionChoice, IndicesAreCheckedAgainstTheLists) {
  const std::vector<ConnectorData> entries{relay(true, 1, true, 2), relay(true, 3, false, 0)};
  const std::vector<CountryRegionHostsData> exits{CountryRegionHostsData("DE", 1)};
  EXPECT_EQ(chooseConnector({}, exits, 0, 0, std::nullopt).error(), make_error_code(ChoiceErrc::noEntryRelays));
  EXPECT_EQ(chooseConnector(entries, {}, 0, 0, std::nullopt).error(), make_error_code(ChoiceErrc::noExitRelays));
  EXPECT_EQ(chooseConnector(entries, exits, 2, 0, std::nullopt).error(),
            make_error_code(ChoiceErrc::entryIndexOutOfRange));
  EXPECT_EQ(chooseConnector(entries, exits, 0, 1, std::nullopt).error(),
            make_error_code(ChoiceErrc::exitIndexOutOfRange));
  const Result<ConnectorData> chosen = chooseConnector(entries, exits, 1, 0, std::nullopt);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->udpPort, 3);
  EXPECT_TRUE(chosen->selectedServer->sameLocation(exits[0]));
  EXPECT_EQ(chosen->selectedProtocol, TransferProtocol::UDP);
}

TEST(RelayLists, ExitLocationsAreListedOnceInOrder) {
  ConnectorData a, b;
  a.servers = std::vector{CountryRegionHostsData("DE", 1), CountryRegionHostsData("US", 2)};
  b.servers = std::vector{CountryRegionHostsData("US", 2), CountryRegionHostsData("JP", 1)};
  const auto exits = exitLocationsOf({a, b});
  ASSERT_EQ(exits.size(), 3u);
  EXPECT_EQ(exits[0].countryCode, "DE");
  EXPECT_EQ(exits[1].countryCode, "US");
  EXPECT_EQ(exits[2].countryCode, "JP");
}

}  // namespace
}  // namespace velun::app

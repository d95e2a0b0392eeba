/*
 * Tests the app core's relay and message helpers through their public functions. They cover
 * protocol choice and fallback notices, index checks when a connector is picked, exit locations
 * listed without duplicates, finding relays and exit locations from user text, and the wording of
 * states and failures. Table tests stream each case's input into the failure output, so a failing
 * row names itself.
 */
#include <gtest/gtest.h>

#include "app/core/connection_choice.hpp"
#include "app/core/relay_lists.hpp"
#include "app/core/relay_selection.hpp"
#include "app/core/tunnel_configuration_builder.hpp"
#include "app/core/user_messages.hpp"

namespace velun::app {
namespace {

// Builds a connector from its UDP and WSS flags and ports; sent is the protocol the dispatcher
// chose, if any.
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

// Every choice of the settings against every offer a relay can make: the tunnel is
// configured with a protocol it can carry, and the user hears when it is not theirs.
TEST(ConnectionChoice, ProtocolForEveryOfferAndChoice) {
  using P = TransferProtocol;
  const ConnectorData both = relay(true, 1, true, 2);
  const ConnectorData wssOnly = relay(false, 1, true, 2);
  const ConnectorData udpOnly = relay(true, 1, false, -1);
  // Both flags are on but both ports are -1, and the rows treat this connector as offering neither
  // transport.
  const ConnectorData neither = relay(true, -1, true, -1);
  struct Case {
    const char* offer;
    const ConnectorData& connector;
    std::optional<std::string> selected;
    P expected;
    bool told;  // a notice says another protocol is used
  };
  // Rows read: offer, stored choice, expected protocol, notice shown. With nothing stored, WSS
  // wins where it is offered. A stored choice the relay lacks switches to the other transport and
  // shows a notice: for example, UDP on a WSS-only relay gives WSS.
  const Case cases[] = {
      {"both", both, std::nullopt, P::WSS, false},      {"wss", wssOnly, std::nullopt, P::WSS, false},
      {"udp", udpOnly, std::nullopt, P::UDP, false},    {"neither", neither, std::nullopt, P::UDP, false},
      {"both", both, "WSS", P::WSS, false},             {"wss", wssOnly, "WSS", P::WSS, false},
      {"udp", udpOnly, "WSS", P::UDP, true},            {"neither", neither, "WSS", P::UDP, true},
      {"both", both, "UDP", P::UDP, false},             {"wss", wssOnly, "UDP", P::WSS, true},
      {"udp", udpOnly, "UDP", P::UDP, false},           {"neither", neither, "UDP", P::WSS, true},
      {"both", both, "WSS_UDP", P::WSS_UDP, false},     {"wss", wssOnly, "WSS_UDP", P::WSS, true},
      {"udp", udpOnly, "WSS_UDP", P::UDP, true},        {"neither", neither, "WSS_UDP", P::UDP, true},
      // The dispatcher sends no protocol: one the tunnel cannot carry is never kept.
      {"both", both, "HTTPS", P::WSS, true},            {"udp", udpOnly, "TCP", P::UDP, true},
      {"both", both, "carrier pigeon", P::WSS, false},  // unknown text: as nothing stored
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.offer) + " / " + c.selected.value_or("nothing");
    const std::optional<P> chosen = chooseProtocol(c.connector, c.selected);
    EXPECT_EQ(chosen, c.expected) << what;
    const std::string notice = protocolFallbackNotice(c.connector, c.selected, chosen);
    EXPECT_EQ(!notice.empty(), c.told) << what << ": " << notice;
    if (c.told) {
      // The notice must name, by its raw value, the protocol that is actually used.
      EXPECT_NE(notice.find(std::string(rawValue(c.expected))), std::string::npos) << notice;
    }
  }
  EXPECT_EQ(protocolFallbackNotice(wssOnly, "WSS_UDP", P::WSS),
            "This relay does not offer UDP, so Velun connects with WSS instead of WSS with UDP.");
  // A protocol the dispatcher chose and the tunnel can carry stays, without a word.
  const ConnectorData sent = relay(true, 1, true, 2, P::WSS_UDP);
  // The dispatcher's WSS_UDP replaces the stored HTTPS without a notice, unlike the table's HTTPS
  // row, which has no dispatcher choice.
  EXPECT_EQ(chooseProtocol(sent, "HTTPS"), P::WSS_UDP);
  EXPECT_EQ(protocolFallbackNotice(sent, "HTTPS", P::WSS_UDP), "");
}

TEST(ConnectionChoice, IndicesAreCheckedAgainstTheLists) {
  // Two entries and one exit, so entry index 2 and exit index 1 are each one past the end.
  const std::vector<ConnectorData> entries{relay(true, 1, true, 2), relay(true, 3, false, 0)};
  const std::vector<CountryRegionHostsData> exits{CountryRegionHostsData("DE", 1)};
  EXPECT_EQ(chooseConnector({}, exits, 0, 0, std::nullopt).error(), make_error_code(ChoiceErrc::noEntryRelays));
  EXPECT_EQ(chooseConnector(entries, {}, 0, 0, std::nullopt).error(), make_error_code(ChoiceErrc::noExitRelays));
  EXPECT_EQ(chooseConnector(entries, exits, 2, 0, std::nullopt).error(),
            make_error_code(ChoiceErrc::entryIndexOutOfRange));
  EXPECT_EQ(chooseConnector(entries, exits, 0, 1, std::nullopt).error(),
            make_error_code(ChoiceErrc::exitIndexOutOfRange));
  // Entry 1 offers UDP on port 3 and no WSS, so UDP is chosen, together with the exit at index 0.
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
  // US appears in both connectors but is listed once, at its first position: DE, US, JP.
  const auto exits = exitLocationsOf({a, b});
  ASSERT_EQ(exits.size(), 3u);
  EXPECT_EQ(exits[0].countryCode, "DE");
  EXPECT_EQ(exits[1].countryCode, "US");
  EXPECT_EQ(exits[2].countryCode, "JP");
}

TEST(RelaySelection, ByNumberNameOrCountry) {
  ConnectorData tokyo = relay(true, 1, true, 2);
  tokyo.name = "Tokyo 1";
  tokyo.geoInfo = IpGeoInfoData{};
  tokyo.geoInfo->countryCode = "JP";
  ConnectorData berlin = tokyo;
  berlin.name = "Berlin";
  berlin.geoInfo->countryCode = "DE";
  const std::vector<ConnectorData> entries{tokyo, berlin};
  std::vector<CountryRegionHostsData> exits{CountryRegionHostsData("US", 1), CountryRegionHostsData("DE", 1),
                                            CountryRegionHostsData("DE", 2)};
  exits[2].location = "Frankfurt";

  // Entries are found by a zero-based number, by their whole name in any case, or by country code.
  const std::pair<const char*, std::size_t> entryCases[] = {{"1", 1}, {"tokyo 1", 0}, {"BERLIN", 1}, {"de", 1}, {"JP", 0}};
  for (const auto& [text, index] : entryCases) EXPECT_EQ(findEntryRelay(entries, text).value_or(99), index) << text;
  // A partial name, an unknown code, empty text and a negative number all find nothing.
  for (const char* text : {"2", "FR", "", "-1", "Tokyo"}) {
    EXPECT_EQ(findEntryRelay(entries, text).error(), SelectionErrc::noSuchEntryRelay) << text;
  }
  // Exit locations are found by index, by country code (the first location of that country), by
  // code and number with or without a hyphen, or by location name in any case.
  const std::pair<const char*, std::size_t> exitCases[] = {{"0", 0},  {"DE", 1},   {"de", 1},         {"DE2", 2},
                                                           {"de-2", 2}, {"US1", 0}, {"frankfurt", 2}};
  for (const auto& [text, index] : exitCases) EXPECT_EQ(findExitLocation(exits, text).value_or(99), index) << text;
  for (const char* text : {"3", "JP", "DE3", "Paris"}) {
    EXPECT_EQ(findExitLocation(exits, text).error(), SelectionErrc::noSuchExitLocation) << text;
  }
  EXPECT_EQ(exitLocationNamed(exits, "DE2"), &exits[2]);
  EXPECT_EQ(exitLocationNamed(exits, "JP1"), nullptr);
  EXPECT_EQ(relayAtAddress(entries, ""), nullptr);
  // The exit location is rewritten as country, location and code; a relay address that matches no
  // entry is kept as it is.
  const nlohmann::json named = withRelayNames({{"relay", "10.9.9.9"}, {"exitLocation", "DE2"}, {"ping", 3}}, entries, exits);
  EXPECT_EQ(named["exitLocation"], "DE, Frankfurt (DE2)");
  EXPECT_EQ(named["relay"], "10.9.9.9");  // no relay there: the address stays
  EXPECT_EQ(withRelayNames({{"exitLocation", "JP1"}}, entries, exits)["exitLocation"], "JP1");
}

TEST(UserMessages, StateInWords) {
  struct Case {
    int status;
    nlohmann::json details;
    const char* expected;
  };
  // A reason wrapped as Error("...") shows only its inner words, and an empty reason shows an
  // ellipsis. The blocking note appears only when disconnected. Null details and details that are
  // not an object get fixed texts.
  const Case cases[] = {
      {1, {}, "Disconnected"},
      {2, {}, "Connecting…"},
      {3, {{"reason", ""}}, "Connected"},
      {4, {{"reason", R"(EntryRelayError("no answer from the relays"))"}}, "Reconnecting: no answer from the relays"},
      {4, {{"reason", ""}}, "Reconnecting…"},
      {5, {}, "Disconnecting…"},
      {1, {{"blocking", true}}, "Disconnected — internet traffic is blocked until Velun connects"},
      {3, {{"blocking", true}}, "Connected"},
      {0, nullptr, "Not set up yet"},
      {9, "not an object", "Unknown state"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusHeadline(c.status, c.details), c.expected) << c.status;
  // A ping below 1 ms reads as "< 1 ms"; a negative ping gives empty text.
  EXPECT_EQ(pingText(0), "< 1 ms");
  EXPECT_EQ(pingText(23), "23 ms");
  EXPECT_EQ(pingText(-1), "");
}

// Raw texts of velund, the tunnel and the C library never reach the user alone.
TEST(UserMessages, FailuresInPlainWords) {
  // Each raw failure must become text that contains the expected words, and no result may keep the
  // Error(" wrapper. Unknown text gets a generic prefix, a capital letter and a full stop.
  const std::pair<const char*, const char*> failures[] = {
      {R"(handshake failed: EntryRelayError("no answer from the relays in time"))", "The relay did not answer in time."},
      {R"(handshake failed: ExitRelayError("exit relay fragment does not open"))", "The exit relay did not accept"},
      {"the relay's protocol is not one the tunnel supports: none", "Choose another Transfer Protocol"},
      {"the network settings cannot be applied: File exists", "journalctl -u velund"},
      {"something new", "Connecting failed: Something new."},
  };
  for (const auto& [raw, expected] : failures) {
    const std::string text = plainFailure(raw);
    EXPECT_NE(text.find(expected), std::string::npos) << raw << " -> " << text;
    EXPECT_EQ(text.find("Error(\""), std::string::npos) << text;
  }
  // A missing or refusing socket means the service is not running; permission denied points the
  // user to a group.
  EXPECT_EQ(plainError(std::make_error_code(std::errc::no_such_file_or_directory)), SERVICE_NOT_RUNNING);
  EXPECT_EQ(plainError(std::make_error_code(std::errc::connection_refused)), SERVICE_NOT_RUNNING);
  EXPECT_NE(plainError(std::make_error_code(std::errc::permission_denied)).find("group velun"), std::string::npos);
  // An I/O error that carries a detail text reads the same as plainFailure of that text.
  EXPECT_EQ(plainError(std::make_error_code(std::errc::io_error), "UDP Failed: timeout"),
            plainFailure("UDP Failed: timeout"));
  // reasonWords unwraps Error("...") and leaves plain text as it is.
  EXPECT_EQ(reasonWords(R"(EntryRelayError("x y"))"), "x y");
  EXPECT_EQ(reasonWords("rebuilding the transport"), "rebuilding the transport");
}

}  // namespace
}  // namespace velun::app

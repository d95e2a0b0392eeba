/*
 * Tests the location records: country and region entries, IP geo data, relay addresses and exit
 * relay lists. Country and region entries and geo data must encode to fixed JSON text and decode
 * back. A decode with missing keys keeps the fields read so far and prints one line. Relay
 * addresses are stored scrambled and read back through relayAddress. Exit relay lists pack each
 * entry into three characters.
 */
#include <gtest/gtest.h>

#include "core/records/country_region_hosts_data.hpp"
#include "core/records/exit_relay_list.hpp"
#include "core/records/ip_geo_info_data.hpp"
#include "core/records/relay_address.hpp"

namespace velun {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The golden text fixes the key order cc, l, rc, rt and shows that a set location is written as a
// string.
TEST(CountryRegionHostsDataTest, GoldenAndRoundTrip) {
  CountryRegionHostsData hosts("JP", 3);
  hosts.location = "Tokyo";
  hosts.route = 2;
  EXPECT_EQ(hosts.encode(), R"({"cc":"JP","l":"Tokyo","rc":3,"rt":2})");
  // A default entry writes "UN" as its country code, a null location and zero for both numbers.
  EXPECT_EQ(CountryRegionHostsData{}.encode(), R"({"cc":"UN","l":null,"rc":0,"rt":0})");
  // Stdout is captured so the test can check that a clean decode prints no error line.
  CaptureStdout();
  EXPECT_TRUE(CountryRegionHostsData::decode(hosts.encode()).sameLocation(hosts));
  EXPECT_EQ(GetCapturedStdout(), "");
}

// With "rc" absent, decode prints its error line but keeps "cc" and "l", which it read before
// reaching "rc", and leaves both numbers at zero.
TEST(CountryRegionHostsDataTest, OnlyCountryCodeStopsAfterIt) {
  CaptureStdout();
  const auto hosts = CountryRegionHostsData::decode(R"({"cc":"JP","l":"Osaka"})");
  EXPECT_EQ(GetCapturedStdout(), "parsing CountryRegionHostsData Error.\n");
  EXPECT_EQ(hosts.countryCode, "JP");
  EXPECT_EQ(hosts.location, "Osaka");
  EXPECT_EQ(hosts.regionCode, 0);
  EXPECT_EQ(hosts.route, 0);
}

// Two decodes of the same text get different 36-character ids, yet sameLocation still holds
// because it does not compare the id.
TEST(CountryRegionHostsDataTest, EveryDecodingIsANewInstance) {
  const std::string text = R"({"cc":"JP","l":null,"rc":1,"rt":0})";
  const auto a = CountryRegionHostsData::decode(text);
  const auto b = CountryRegionHostsData::decode(text);
  EXPECT_TRUE(a.sameLocation(b));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
}

TEST(IpGeoInfoDataTest, GoldenAndPartial) {
  IpGeoInfoData info;
  // A default record writes every key as null, including the numbers, because regionCode and route
  // are optional here.
  EXPECT_EQ(info.encode(), R"({"i4":null,"i6":null,"l":null,"p4":null,"p6":null,"cc":null,"rc":null,"rt":null})");
  info.ip = "37.37.37.36";
  info.countryCode = "JP";
  info.regionCode = 1;
  info.route = 0;
  CaptureStdout();
  EXPECT_EQ(IpGeoInfoData::decode(info.encode()), info);
  EXPECT_EQ(GetCapturedStdout(), "");

  // In this text "rt" is 1, yet route comes back empty. Reading stops at the first key it needs
  // that is missing, here "rc", so "rt" is never reached. The missing "i6", "l", "p4" and "p6"
  // before it do not stop it.
  CaptureStdout();
  const auto partial = IpGeoInfoData::decode(R"({"i4":"1.2.3.4","cc":"DE","rt":1})");
  EXPECT_EQ(GetCapturedStdout(), "decode IpGeoInfo Error\n");
  EXPECT_EQ(partial.ip, "1.2.3.4");
  EXPECT_EQ(partial.countryCode, "DE");
  EXPECT_FALSE(partial.regionCode);
  EXPECT_FALSE(partial.route);
}

// One case pairs the text stored in ip with the address relayAddress is expected to give back.
struct AddressCase {
  const char* stored;
  const char* address;
};

// Each case is shown by its stored text in test names and failure output.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.stored << '"'; }

class RelayAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RelayAddressTest, Unscrambles) {
  IpGeoInfoData info;
  info.ip = GetParam().stored;
  EXPECT_EQ(info.relayAddress(), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayAddressTest,
                         ::testing::Values(AddressCase{"37.37.37.36", "127.0.0.1"},  // 127^0x5A = 37
                                           AddressCase{"0.0.0.0", "90.0.0.0"},
                                           AddressCase{"90.90.90.90", "0.0.0.0"},
                                           AddressCase{"..", "90.0.0"},
                                           AddressCase{"x.5", "90.5"},
                                           AddressCase{"", "90"},
                                           AddressCase{"+5.1a.-1", "95.5.-1"},
                                           AddressCase{"99999999999999999999.1", "90.1"}));

// scrambleRelayAddress undoes relayAddress for full addresses, including the 0 and 255 extremes.
// With no ip set there is no relay address at all.
TEST(RelayAddressTest, ScramblingIsTheInverse) {
  for (const char* address : {"127.0.0.1", "10.200.3.77", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_EQ(relayAddress(scrambleRelayAddress(address)), address);
  }
  EXPECT_EQ(scrambleRelayAddress("127.0.0.1"), "37.37.37.36");
  EXPECT_FALSE(IpGeoInfoData{}.relayAddress());
}

// Each entry is two country characters followed by one region digit. Decoding gives no location,
// and encoding gives the same text back.
TEST(ExitRelayListTest, GroupsOfThree) {
  const auto relays = decodeExitRelayList("US1DE2");
  ASSERT_TRUE(relays);
  ASSERT_EQ(relays->size(), 2u);
  EXPECT_EQ((*relays)[0].countryCode, "US");
  EXPECT_EQ((*relays)[0].regionCode, 1);
  EXPECT_EQ((*relays)[1].countryCode, "DE");
  EXPECT_EQ((*relays)[1].regionCode, 2);
  EXPECT_FALSE((*relays)[0].location);
  EXPECT_EQ(encodeExitRelayList(*relays).value(), "US1DE2");

  // A text whose length is not a whole number of three-character groups decodes to an empty list
  // rather than an error.
  for (const char* empty : {"", "US1D", "US"}) {
    const auto none = decodeExitRelayList(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // A non-digit in a region place makes the whole decode fail.
  EXPECT_FALSE(decodeExitRelayList("US1DEx"));
  EXPECT_EQ(decodeExitRelayList("\xC3\xA9" "A3")->at(0).countryCode, "\xC3\xA9" "A");  // characters, not bytes
  // Encoding fails when a country code is not two characters or a region does not fit in one
  // digit.
  EXPECT_FALSE(encodeExitRelayList({CountryRegionHostsData("USA", 1)}));
  EXPECT_FALSE(encodeExitRelayList({CountryRegionHostsData("US", 10)}));
}

}  // namespace
}  // namespace velun

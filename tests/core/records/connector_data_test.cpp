/*
 * Tests the JSON form of ConnectorData. They check the golden default and full encodings, and
 * round trips with a real public key and with uuids. They also check decoding that stops at the
 * first failing key and prints "parse connector error" once. Each partial case lists what was kept
 * before the stop and what kept its default. Stdout is captured around the decodes, so an empty
 * capture shows that nothing failed.
 */
#include "core/records/connector_data.hpp"

#include <gtest/gtest.h>

#include "core/crypto/converter.hpp"
#include "test_pki.hpp"

namespace velun {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The default encoding writes every key, with null for absent optionals, -1 ports and an empty
// "sr" array.
constexpr std::string_view DEFAULT_CONNECTOR =
    R"({"v":1,"n":null,"s":false,"ai":false,"id":null,"sh":false,"t":false,"vr":false,"pv":null,"e":null,)"
    R"("g":null,"up":-1,"tp":-1,"hp":-1,"wssp":-1,"ue":true,"te":false,"he":false,"wsse":false,"sp":null,)"
    R"("pk":null,"sr":[],"ss":null,"ct":null})";

// Every field gets a value different from its default, so the golden string checks each key; the
// key bytes are passed in so a test can supply a real key.
ConnectorData fullConnector(ByteView key) {
  ConnectorData c;
  c.version = 2;
  c.name = "Tokyo 1";
  c.selected = true;
  c.automicImport = true;
  // These bytes are valid UTF-8, so they encode as the string "ab" rather than as numbers.
  c.uuid = SignedBytes{'a', 'b'};
  c.shareable = true;
  c.velun = true;
  c.provider = "velun";
  c.verified = true;
  c.email = "ops@velun.test";
  c.geoInfo = IpGeoInfoData{};
  c.geoInfo->ip = "37.37.37.36";
  c.geoInfo->regionCode = 1;
  c.geoInfo->route = 2;
  c.udpPort = 4500;
  c.tcpPort = 4501;
  c.httpPort = 8080;
  c.wssPort = 443;
  c.udpEnabled = false;
  c.tcpEnabled = true;
  c.httpEnabled = true;
  c.wssEnabled = true;
  c.selectedProtocol = TransferProtocol::WSS_UDP;
  c.publicKey.emplace(key);
  // Only the country and region are given, so each server encodes "rt":0.
  c.servers = std::vector<CountryRegionHostsData>{{"JP", 1}, {"US", 2}};
  c.selectedServer = CountryRegionHostsData("JP", 1);
  c.clientToken = ClientTokenData{};
  return c;
}

TEST(ConnectorDataTest, GoldenEncodings) {
  EXPECT_EQ(ConnectorData{}.encode(), DEFAULT_CONNECTOR);
  // These four bytes need not form a usable key; only their lowercase hex, "3082010a", is checked.
  const Bytes key{0x30, 0x82, 0x01, 0x0a};
  EXPECT_EQ(fullConnector(key).encode(),
            R"({"v":2,"n":"Tokyo 1","s":true,"ai":true,"id":"ab","sh":true,"t":true,"vr":true,"pv":"velun",)"
            R"("e":"ops@velun.test","g":{"i4":"37.37.37.36","i6":null,"l":null,"p4":null,"p6":null,"cc":null,)"
            R"("rc":1,"rt":2},"up":4500,"tp":4501,"hp":8080,"wssp":443,"ue":false,"te":true,"he":true,"wsse":true,)"
            R"("sp":"WSS_UDP","pk":"3082010a","sr":[{"cc":"JP","l":null,"rc":1,"rt":0},{"cc":"US","l":null,"rc":2,"rt":0}],)"
            R"("ss":{"cc":"JP","l":null,"rc":1,"rt":0},)"
            R"("ct":{"tc":0,"te":9223372036854775807,"a":1,"g":-1,"m":30,"sv":false,"v":1,"sg":false,"u":null}})");
}

TEST(ConnectorDataTest, SurvivesItsOwnEncodingWithARealKeyAndUuid) {
  // A real DER key from the test PKI, so the decoded key must report hasKey().
  const Bytes key = testing::TestPki::readBytes("entry-relay.pub.der");
  const ConnectorData original = fullConnector(key);
  CaptureStdout();
  const ConnectorData decoded = ConnectorData::decode(original.encode());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(decoded, original);
  ASSERT_TRUE(decoded.publicKey);
  EXPECT_TRUE(decoded.publicKey->hasKey());
}

TEST(ConnectorDataTest, PublicKeyIsTheHexTheDispatcherSends) {
  const std::string hex = testing::TestPki::readText("entry-relay.pub.hex");
  Json json = Json::parse(DEFAULT_CONNECTOR);
  // The default "g" is null, and a null "g" stops decoding before "pk" (see NullGeoInfo), so it is
  // replaced by an object so that the key is read.
  json["g"] = Json::object({{"rc", 0}, {"rt", 0}});
  json["pk"] = hex;
  const ConnectorData c = ConnectorData::fromJson(json);
  ASSERT_TRUE(c.publicKey);
  EXPECT_TRUE(c.publicKey->hasKey());
  EXPECT_EQ(c.toJson()["pk"], hex);
}

TEST(ConnectorDataTest, UuidAcceptsTheStringAndTheStoredNumberForm) {
  const auto uuidOf = [](std::string_view id) {
    // Only "s", "ai" and "id" are given, so the decode reports a failure after "id". That output
    // is captured and discarded below.
    return ConnectorData::decode(std::string(R"({"s":false,"ai":false,"id":)") + std::string(id) + "}").uuid;
  };
  CaptureStdout();
  // The string "ab" and the array [97,98] give the same bytes; negative numbers stay as signed
  // bytes.
  EXPECT_EQ(uuidOf(R"("ab")"), (SignedBytes{97, 98}));
  EXPECT_EQ(uuidOf("[97,98]"), (SignedBytes{97, 98}));
  EXPECT_EQ(uuidOf("[-1,0,127]"), (SignedBytes{-1, 0, 127}));
  GetCapturedStdout();
  // Bytes that are not UTF-8 go out as numbers and still come back.
  ConnectorData c;
  // -1 is not valid UTF-8, so toJson writes the uuid as a number array. "g" and an empty key are
  // set so that decoding reads on to the end and equality can hold.
  c.uuid = SignedBytes{-1, 65};
  c.geoInfo = IpGeoInfoData{};
  c.geoInfo->regionCode = 0;
  c.geoInfo->route = 0;
  c.publicKey.emplace(ByteView{});
  EXPECT_EQ(c.toJson()["id"], OrderedJson::array({-1, 65}));
  CaptureStdout();
  EXPECT_EQ(ConnectorData::decode(c.encode()), c);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// check is a plain function pointer, so each case passes a captureless lambda.
struct PartialCase {
  const char* name;
  const char* json;
  void (*check)(const ConnectorData&);
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class ConnectorPartialTest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(ConnectorPartialTest, StopsAtTheFirstBadKeyWithOneLine) {
  CaptureStdout();
  const ConnectorData c = ConnectorData::decode(GetParam().json);
  // Exactly one failure line per decode, however many keys are bad.
  EXPECT_EQ(GetCapturedStdout(), "parse connector error\n");
  GetParam().check(c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectorPartialTest,
    ::testing::Values(
        PartialCase{"OnlyVersion", R"({"v":2})",
                    [](const ConnectorData& c) {
                      // The missing "s" stops decoding right after "v", so the rest keeps its
                      // defaults, including a present but empty servers list.
                      EXPECT_EQ(c.version, 2);
                      EXPECT_FALSE(c.name);
                      EXPECT_EQ(c.udpPort, -1);
                      EXPECT_TRUE(c.udpEnabled);
                      ASSERT_TRUE(c.servers);
                      EXPECT_TRUE(c.servers->empty());
                    }},
        PartialCase{"NoPublicKey", R"({"s":true,"ai":false,"g":{"rc":1,"rt":0},"up":4500,"sp":"UDP","sr":[{"cc":"JP","rc":1,"rt":0}],"ct":{}})",
                    [](const ConnectorData& c) {
                      // A missing "v" is not a failure. Several missing keys between "up" and "sp"
                      // are also allowed, and decoding stops at the missing "pk", so the given
                      // "sr" and "ct" are never applied.
                      EXPECT_FALSE(c.version);  // missing optional: absent
                      EXPECT_EQ(c.udpPort, 4500);
                      EXPECT_EQ(c.selectedProtocol, TransferProtocol::UDP);
                      EXPECT_FALSE(c.publicKey);
                      ASSERT_TRUE(c.servers);
                      EXPECT_TRUE(c.servers->empty());
                      EXPECT_FALSE(c.clientToken);
                    }},
        PartialCase{"NullGeoInfo", R"({"s":true,"ai":false,"g":null,"up":4500,"pk":"00"})",
                    [](const ConnectorData& c) {
                      // "s" is kept, but the null "g" stops decoding before "up" and "pk".
                      EXPECT_TRUE(c.selected);
                      EXPECT_FALSE(c.geoInfo);
                      EXPECT_EQ(c.udpPort, -1);
                      EXPECT_FALSE(c.publicKey);
                    }},
        PartialCase{"GeoInfoNotAnObject", R"({"s":true,"ai":false,"g":"here","up":4500})",
                    [](const ConnectorData& c) { EXPECT_EQ(c.udpPort, -1); }},
        PartialCase{"UnknownProtocol", R"({"s":true,"ai":false,"g":{"rc":1,"rt":0},"up":1,"sp":"QUIC","pk":"00"})",
                    [](const ConnectorData& c) {
                      // "QUIC" names no TransferProtocol, so "sp" stays absent and "pk" is not
                      // read.
                      EXPECT_EQ(c.udpPort, 1);
                      EXPECT_FALSE(c.selectedProtocol);
                      EXPECT_FALSE(c.publicKey);
                    }},
        PartialCase{"KeyNotHex", R"({"s":true,"ai":false,"g":{"rc":1,"rt":0},"pk":"zz","sr":[]})",
                    [](const ConnectorData& c) { EXPECT_FALSE(c.publicKey); }},
        PartialCase{"ServerNotAnObject", R"({"s":true,"ai":false,"g":{"rc":1,"rt":0},"pk":"00","sr":[1],"ct":{}})",
                    [](const ConnectorData& c) {
                      // "00" gives a key object; the non-object entry in "sr" then stops decoding
                      // before "ct".
                      ASSERT_TRUE(c.publicKey);
                      EXPECT_FALSE(c.publicKey->hasKey());  // kept, but unusable for sealing
                      EXPECT_FALSE(c.clientToken);
                    }},
        PartialCase{"UuidNotBytes", R"({"s":true,"ai":false,"id":[300],"sh":true})",
                    [](const ConnectorData& c) {
                      // 300 does not fit a signed byte, so no uuid is set and "sh" is never read.
                      EXPECT_FALSE(c.uuid);
                      EXPECT_FALSE(c.shareable);
                    }}));

TEST(ConnectorDataTest, NullOptionalsMakeOptionalFieldsAbsent) {
  CaptureStdout();
  // Null for "v", "ue", "sr", "ss" and "ct" prints nothing: the optionals become absent and "ue"
  // keeps its default true.
  const ConnectorData c = ConnectorData::decode(
      R"({"v":null,"s":false,"ai":false,"ue":null,"g":{"rc":0,"rt":0},"pk":"00","sr":null,"ss":null,"ct":null})");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(c.version);
  EXPECT_TRUE(c.udpEnabled);
  EXPECT_FALSE(c.servers);
  // An absent servers list encodes back as null, not as an empty array.
  EXPECT_EQ(c.toJson()["sr"], nullptr);
}

}  // namespace
}  // namespace velun

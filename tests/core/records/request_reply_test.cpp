/*
 * Tests the login request and its reply against fixed JSON encodings. The tests cover the
 * request's wire form and how the dispatcher decodes it. They check the reply's key order, its
 * default values and a full round trip. They list which reply texts must be rejected and which
 * damaged parts are only logged. The helpers loginRequest and fullReply build the records the
 * tests start from.
 */
#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "core/records/reply0x02_data.hpp"
#include "core/records/request.hpp"
#include "test_pki.hpp"

namespace velun {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The request used as a starting point: only the app version is set, and the type is REQUEST0x02.
Request loginRequest() {
  Request request;
  request.appInfoData = AppInfoData{};
  request.appInfoData->appVersion = "00010001";
  request.requestType = RequestType::REQUEST0x02;
  return request;
}

// The "on", "ov", "uu" and "di" values are the AppInfoData defaults. "cc" is absent because no
// country code is set.
TEST(RequestTest, GoldenEncodings) {
  Request request = loginRequest();
  EXPECT_EQ(request.encode(),
            R"({"ai":{"av":"00010001","on":"mac","ov":"11.3.1","uu":"0","di":""},"c":null,"rt":2,"vv":false})");
  request.credential = Credential{"user@velun.test", "pw", "", -1};
  request.countryCode = "JP";
  request.viaVPN = true;
  request.requestType.reset();
  // Setting a country code adds "cc" as the last key. A reset request type is written as null, not
  // left out.
  EXPECT_EQ(request.encode(), R"({"ai":{"av":"00010001","on":"mac","ov":"11.3.1","uu":"0","di":""},)"
                              R"("c":{"un":"user@velun.test","p":"pw","np":"","vc":-1},"rt":null,"vv":true,"cc":"JP"})");
}

TEST(RequestTest, DispatcherSideDecodes) {
  Request request = loginRequest();
  request.credential = Credential{"u", "p", "newpass", 1234};
  request.countryCode = "DE";
  request.command = Request0x02Command::deleteAccount;  // never on the wire
  // The command is not encoded, so the decoded request carries login and the expected value is set
  // to login before comparing.
  const auto decoded = Request::decode(asBytes(request.encode()));
  ASSERT_TRUE(decoded);
  request.command = Request0x02Command::login;
  EXPECT_EQ(*decoded, request);
  // Each of these three texts must be rejected. The first has request type 5 with a null "ai", the
  // second has an "ai" object holding only "av", and the third has no "vv".
  EXPECT_FALSE(Request::decode(asBytes(R"({"ai":null,"c":null,"rt":5,"vv":false})")));
  EXPECT_FALSE(Request::decode(asBytes(R"({"ai":{"av":"1"},"c":null,"rt":2,"vv":false})")));
  EXPECT_FALSE(Request::decode(asBytes(R"({"ai":null,"c":null,"rt":2})")));
  // Commands map to and from their case names as raw strings.
  EXPECT_EQ(request0x02CommandFromRaw("resendVerificationCode"), Request0x02Command::resendVerificationCode);
  EXPECT_EQ(rawValue(Request0x02Command::modifyPassword), "modifyPassword");
}

// Fills every optional reply field, including a relay with a test public key and a custom proxy
// key, so the round trip covers each of them.
Reply0x02Data fullReply() {
  Reply0x02Data reply;
  reply.replyCode = ReplyCode::REPLY_CODE_SUCCESS;
  reply.replyCode2 = ReplyCode2::REPLYCODE2_VERSION_EXPIRE_DATE_SET;
  ConnectorData relay;
  relay.geoInfo = IpGeoInfoData{};
  relay.geoInfo->ip = "37.37.37.36";
  relay.geoInfo->regionCode = 1;
  relay.geoInfo->route = 0;
  relay.udpPort = 4500;
  relay.selectedProtocol = TransferProtocol::UDP;
  relay.publicKey.emplace(ByteView(testing::TestPki::readBytes("entry-relay.pub.der")));
  relay.servers = std::vector<CountryRegionHostsData>{{"JP", 1}};
  reply.entryRelays = std::vector<ConnectorData>{relay};
  reply.token = ClientTokenData{};
  reply.token->signature = "sig";
  reply.accountExpire = 1999;
  reply.promotionExpire = 2000;
  reply.clientVersionExpire = 3000;
  reply.myCoupon = "COUPON";
  reply.othersCouponApplied = true;
  reply.plan = 2;
  reply.customProxy = "proxy.velun.test";
  reply.customProxyCookie = "cookie";
  reply.customProxyPublicKey.emplace(ByteView(testing::TestPki::readBytes("entry-relay.pub.der")));
  reply.canUserModifyPersistentConnection = false;
  reply.persistentConnection = true;
  reply.canUserModifyReconnection = false;
  reply.reconnection = true;
  return reply;
}

// Default reply: "rc" 99, "rc2" -1 and "cumr" true. Optional records are null and the numbers are
// zero.
TEST(Reply0x02DataTest, GoldenDefaultReply) {
  EXPECT_EQ(Reply0x02Data{}.encode(),
            R"({"rc":99,"rc2":-1,"r":null,"ct":null,"ae":0,"pe":0,"cve":0,"c":null,"oca":false,"p":0,"pr":null,)"
            R"("pc":null,"cumpc":false,"pcn":false,"cumr":true,"rcn":false})");
}

// "pp" appears only when a custom proxy key is set, and then between "pc" and "cumpc". The golden
// default text above has no "pp".
TEST(Reply0x02DataTest, KeyOrderWithCustomProxyKey) {
  const OrderedJson json = fullReply().toJson();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rc", "rc2", "r", "ct", "ae", "pe", "cve", "c", "oca", "p", "pr", "pc", "pp",
                                            "cumpc", "pcn", "cumr", "rcn"}));
  // The custom proxy key is written as base64 of its DER bytes.
  EXPECT_EQ(json["pp"], base64::encode(testing::TestPki::readBytes("entry-relay.pub.der")));
}

// Decoding the full reply must print nothing and give back an equal record, and encoding that
// record again must give the same text.
TEST(Reply0x02DataTest, StoredReplyComesBackFieldForField) {
  const Reply0x02Data reply = fullReply();
  CaptureStdout();
  const auto decoded = Reply0x02Data::decode(reply.encode());
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, reply);
  EXPECT_EQ(decoded->encode(), reply.encode());
}

// Holds only the keys a reply needs to decode. The closing brace is left off so decodeWith can add
// keys.
constexpr std::string_view MINIMAL_REPLY = R"({"rc":0,"rc2":-1,"ae":1,"pe":2,"oca":false,"cumpc":true,"cumr":true)";

// The extra text must begin with a comma, because it is placed after the last required key and
// before the closing brace.
Result<Reply0x02Data> decodeWith(std::string_view extra) {
  return Reply0x02Data::decode(std::string(MINIMAL_REPLY) + std::string(extra) + "}");
}

TEST(Reply0x02DataTest, OptionalKeysAndTheirDefaults) {
  const auto reply = decodeWith("");
  ASSERT_TRUE(reply);
  // Without "cve" the client version never expires, and without "p" the plan is 0.
  EXPECT_EQ(reply->clientVersionExpire, Reply0x02Data::CLIENT_VERSION_NEVER_EXPIRES);
  EXPECT_EQ(reply->plan, 0);
  EXPECT_FALSE(reply->entryRelays);
  EXPECT_FALSE(reply->token);
  EXPECT_FALSE(decodeWith(R"(,"pcn":true)")->persistentConnection);  // only read when the user may not choose
  // "rcn" is likewise ignored while "cumr" is true.
  EXPECT_FALSE(decodeWith(R"(,"rcn":true)")->reconnection);
}

struct ReplyCase {
  const char* name;
  const char* json;
  bool decodes;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyDecodeTest : public ::testing::TestWithParam<ReplyCase> {};

// Only success or failure is compared, so a failing case does not say which rule rejected it.
TEST_P(ReplyDecodeTest, DecodesOrFails) {
  EXPECT_EQ(static_cast<bool>(Reply0x02Data::decode(GetParam().json)), GetParam().decodes);
}

// Builds one reply from its code keys and its trailing keys, with fixed "ae", "pe" and "oca"
// between them.
#define REPLY(codes, tail) R"({)" codes R"(,"ae":1,"pe":2,"oca":false,)" tail "}"
// Reply codes 98 and 0 are accepted, but 6 and 100 are not. A second code of 0 is rejected. A
// "cumpc" of false needs "pcn", and a "cumr" of false needs "rcn". Relays must be objects and the
// token must be an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyDecodeTest,
    ::testing::Values(ReplyCase{"ProxyIsNull", REPLY(R"("rc":98,"rc2":1)", R"("cumpc":true,"cumr":true)"), true},
                      ReplyCase{"ReplyCode6", REPLY(R"("rc":6,"rc2":1)", R"("cumpc":true,"cumr":true)"), false},
                      ReplyCase{"ReplyCode100", REPLY(R"("rc":100,"rc2":1)", R"("cumpc":true,"cumr":true)"), false},
                      ReplyCase{"ReplyCode2Zero", REPLY(R"("rc":0,"rc2":0)", R"("cumpc":true,"cumr":true)"), false},
                      ReplyCase{"PersistentRequired", REPLY(R"("rc":0,"rc2":-1)", R"("cumpc":false,"cumr":true)"), false},
                      ReplyCase{"PersistentGiven", REPLY(R"("rc":0,"rc2":-1)", R"("cumpc":false,"pcn":true,"cumr":true)"), true},
                      ReplyCase{"ReconnectionRequired", REPLY(R"("rc":0,"rc2":-1)", R"("cumpc":true,"cumr":false)"), false},
                      ReplyCase{"RelayNotAnObject", REPLY(R"("rc":0,"rc2":-1,"r":[1])", R"("cumpc":true,"cumr":true)"), false},
                      ReplyCase{"TokenNotAnObject", REPLY(R"("rc":0,"rc2":-1,"ct":"x")", R"("cumpc":true,"cumr":true)"), false},
                      ReplyCase{"NotJson", "{", false}, ReplyCase{"Array", "[]", false}));
#undef REPLY

// A custom proxy key that is not base64, does not decode to a key, or is not a string is dropped.
// The reply still decodes, and exactly one line starting with the error prefix is printed.
TEST(Reply0x02DataTest, UnreadableCustomProxyKeyIsLeftOutWithOneLine) {
  for (const char* key : {R"("not base64")", R"("AAAA")", "5"}) {
    CaptureStdout();
    const auto reply = decodeWith(std::string(R"(,"pp":)") + key);
    const std::string output = GetCapturedStdout();
    ASSERT_TRUE(reply) << key;
    EXPECT_FALSE(reply->customProxyPublicKey) << key;
    EXPECT_TRUE(output.starts_with("Custom proxy public key error: ")) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
}

// A relay or token that is present but incomplete prints one line each and keeps what it read.
// Here the relay keeps version 2 and the token stays default, while the reply still decodes.
TEST(Reply0x02DataTest, PartialRelaysAndTokensStillDecodeTheReply) {
  CaptureStdout();
  const auto reply = decodeWith(R"(,"r":[{"v":2}],"ct":{})");
  EXPECT_EQ(GetCapturedStdout(), "parse connector error\nparsing Token Error.\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->entryRelays->at(0).version, 2);
  EXPECT_EQ(reply->token, ClientTokenData{});
}

}  // namespace
}  // namespace velun

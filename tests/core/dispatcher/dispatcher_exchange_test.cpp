// Building the request, choosing the custom proxy and judging answers, without I/O.
#include <gtest/gtest.h>

#include "core/dispatcher/dispatcher_exchange.hpp"
#include "core/records/log_line.hpp"

namespace velun {
namespace {

// Fixes every input except the new password and verification code, so a case differs from another
// only in those two values.
RequestInputs inputs(std::string newPassword, std::int32_t code) {
  RequestInputs in;
  in.appVersionCode = "00010001";
  in.iosUserId = "device-1";
  in.username = "alice@example.test";
  in.password = "secret-password";
  in.newPassword = std::move(newPassword);
  in.verificationCode = code;
  return in;
}

TEST(BuildRequest0x02, ShortNewPasswordsAndNonPositiveCodesAreNotSent) {
  struct Case {
    std::string newPassword;
    std::int32_t code;
    std::string sentPassword;
    std::int32_t sentCode;
  };
  // Traced: "abc" has three characters, so it and code 0 become "" and -1. "abcd" and 7 pass
  // unchanged. "" and -5 give "" and -1. The six-byte string becomes "" because its length is
  // counted in characters, while code 1 passes.
  for (const Case& c : {Case{"abc", 0, "", -1}, Case{"abcd", 7, "abcd", 7}, Case{"", -5, "", -1},
                        Case{"\xc3\xa9\xc3\xa9\xc3\xa9", 1, "", 1}}) {  // three characters in six bytes
    const Request request = buildRequest0x02(inputs(c.newPassword, c.code));
    ASSERT_TRUE(request.credential.has_value());
    EXPECT_EQ(request.credential->newPassword, c.sentPassword) << c.newPassword;
    EXPECT_EQ(request.credential->verificationCode, c.sentCode) << c.code;
  }
}

TEST(BuildRequest0x02, CarriesAppInfoAndTheRequestType) {
  RequestInputs in = inputs("", -1);
  in.countryCode = "DE";
  in.viaVPN = true;
  const Request request = buildRequest0x02(in);
  // The expected text pins the JSON keys, their order and the values buildRequest0x02 adds itself
  // (on, ov, uu). A renamed or reordered field fails here. vv and cc come after rt.
  EXPECT_EQ(request.encode(),
            R"({"ai":{"av":"00010001","on":"mac","ov":"11.3.1","uu":"0","di":"device-1"},)"
            R"("c":{"un":"alice@example.test","p":"secret-password","np":"","vc":-1},"rt":2,"vv":true,"cc":"DE"})");
}

// Both passwords and the cookie must be absent from the log text, yet the username must stay, so
// the line still says who signed in.
TEST(DescribeRequestForLog, HidesBothPasswordsAndTheCookie) {
  DispatcherProxy proxy;
  proxy.hostname = "proxy.example";
  proxy.cookie = "c=s3cr3t-cookie";
  const Request request = buildRequest0x02(inputs("new-password", 1));
  const std::string text = describeRequestForLog("https://proxy.example:443/genericRequest", proxy, 123, request);
  EXPECT_EQ(text.find("secret-password"), std::string::npos);
  EXPECT_EQ(text.find("new-password"), std::string::npos);
  EXPECT_NE(text.find("alice@example.test"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-cookie"), std::string::npos);
  // Host, the redacted cookie and the content length passed as 123 must share one header line in
  // this exact form.
  EXPECT_NE(text.find("HOST: proxy.example Cookie: <redacted> Content-length: 123"), std::string::npos);
}

// A successful reply whose custom proxy is host, or absent when host is nullopt, always with
// cookie "assigned".
Reply0x02Data replyWithCustomProxy(std::optional<std::string> host) {
  Reply0x02Data reply;
  reply.replyCode = ReplyCode::REPLY_CODE_SUCCESS;
  reply.customProxy = std::move(host);
  reply.customProxyCookie = "assigned";
  return reply;
}

TEST(ChooseCustomProxy, ImportFirstThenTheStoredReply) {
  DispatcherProxy imported;
  imported.hostname = "imported.example";
  // The hex record is the form the settings hold for an imported proxy, so it is passed as the
  // import.
  const std::string importedHex = *imported.toHex();

  auto chosen = chooseCustomProxy(importedHex, replyWithCustomProxy("assigned.example"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->hostname, "imported.example");

  // Without an import the reply is used. Its host and cookie are copied, and the proxy is marked
  // for free and paying users and not as a decoy.
  chosen = chooseCustomProxy(std::nullopt, replyWithCustomProxy("assigned.example"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->hostname, "assigned.example");
  EXPECT_EQ(chosen->cookie, "assigned");
  EXPECT_TRUE(chosen->freeUsers && chosen->payingUsers && !chosen->dummy);

  chosen = chooseCustomProxy(std::string(), replyWithCustomProxy("assigned.example"));  // empty import: the reply
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->hostname, "assigned.example");
}

TEST(ChooseCustomProxy, NoneWhenThereIsNothingUsable) {
  EXPECT_FALSE(chooseCustomProxy(std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(chooseCustomProxy(std::nullopt, replyWithCustomProxy("0.0.0.0")).has_value());
  EXPECT_FALSE(chooseCustomProxy(std::nullopt, replyWithCustomProxy(std::nullopt)).has_value());
  EXPECT_FALSE(chooseCustomProxy(std::nullopt, replyWithCustomProxy("short")).has_value());
  // An import that does not decode does not fall back to the reply.
  EXPECT_FALSE(chooseCustomProxy("0100", replyWithCustomProxy("assigned.example")).has_value());
}

class JudgeAnswer : public ::testing::Test {
 protected:
  // Muting is global, so it is turned on for each test here and back off in TearDown, leaving
  // other tests logging normally.
  void SetUp() override { setLogLinesMuted(true); }
  void TearDown() override { setLogLinesMuted(false); }

  static std::string replyLine(int code) {
    Reply0x02Data reply;
    reply.replyCode = static_cast<ReplyCode>(code);
    // One entry relay is set so each test can see whether judgeAnswer keeps or drops relays.
    reply.entryRelays = std::vector<ConnectorData>(1);
    return reply.encode();
  }
};

TEST_F(JudgeAnswer, TransportFailuresAre400AndOtherStatuses500) {
  // A transport error text with status 0 gives a 400 whose message ends with that text, and no
  // reply.
  ExchangeResult failed = judgeAnswer({std::string("Connection refused"), 0, std::nullopt});
  EXPECT_FALSE(failed.reply.has_value());
  EXPECT_EQ(std::get<HttpError>(*failed.error),
            HttpError::clientError(400, "http request error with urlResponse: Connection refused"));

  // A non-200 status with no transport error gives 500 with "nil" in the message. The body does
  // not appear in the message.
  ExchangeResult unavailable = judgeAnswer({std::nullopt, 503, std::string("unavailable\n")});
  EXPECT_FALSE(unavailable.reply.has_value());
  EXPECT_EQ(std::get<HttpError>(*unavailable.error), HttpError::clientError(500, "http request error with urlResponse: nil"));
}

TEST_F(JudgeAnswer, OnlyTheFirstLineIsDecoded) {
  // Text after the first newline is never decoded, so a trailing non-JSON line does not spoil a
  // good reply.
  ExchangeResult twoLines = judgeAnswer({std::nullopt, 200, replyLine(0) + "\nnot json at all"});
  ASSERT_TRUE(twoLines.reply.has_value());
  EXPECT_FALSE(twoLines.error.has_value());

  // A bad first line is a decode failure and is reported as a std::error_code rather than an
  // HttpError, even though a valid reply follows.
  ExchangeResult badFirst = judgeAnswer({std::nullopt, 200, "not json\n" + replyLine(0)});
  EXPECT_FALSE(badFirst.reply.has_value());
  ASSERT_TRUE(badFirst.error.has_value());
  EXPECT_TRUE(std::holds_alternative<std::error_code>(*badFirst.error));
}

TEST_F(JudgeAnswer, RelaysAreDroppedForCodesTwoToFive) {
  for (const int code : {0, 1, 2, 3, 4, 5, 98, 99}) {
    ExchangeResult result = judgeAnswer({std::nullopt, 200, replyLine(code)});
    ASSERT_TRUE(result.reply.has_value()) << code;
    // Codes 0, 1, 98 and 99 keep the relay. Codes 2 through 5 lose it while the reply itself is
    // still returned.
    EXPECT_EQ(result.reply->entryRelays.has_value(), code < 2 || code > 5) << code;
  }
}

}  // namespace
}  // namespace velun

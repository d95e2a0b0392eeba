/*
 * Tests the JSON form of ClientTokenData. They check the exact encodings of a full and a default
 * token, and round trips that print nothing. They also check that decoding stops at the first bad
 * or missing key, keeping earlier fields, leaving the rest at their defaults and printing one line
 * on stdout. Stdout is captured around each decode, so an empty capture means decoding met no
 * failure.
 */
#include "core/records/client_token_data.hpp"

#include <gtest/gtest.h>

namespace velun {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The key order matches what encode writes, because the golden test compares whole strings.
constexpr std::string_view FULL_TOKEN =
    R"({"s":"c2lnbmF0dXJl","tc":1700000000000,"te":1800000000000,"a":2,"g":7,"m":60,"sv":true,"v":3,"sg":true,"u":"U-1"})";

ClientTokenData fullToken() {
  ClientTokenData token;
  token.signature = "c2lnbmF0dXJl";
  token.timeCreated = 1700000000000;
  token.timeExpire = 1800000000000;
  token.accountType = 2;
  token.groupId = 7;
  token.maxSessionMinutes = 60;
  token.skipValidation = true;
  token.version = 3;
  token.selfGenerated = true;
  token.uuid = "U-1";
  return token;
}

TEST(ClientTokenDataTest, GoldenEncodings) {
  EXPECT_EQ(fullToken().encode(), FULL_TOKEN);
  // No signature: "s" left out; no uuid: "u" written as null.
  EXPECT_EQ(ClientTokenData{}.encode(),
            R"({"tc":0,"te":9223372036854775807,"a":1,"g":-1,"m":30,"sv":false,"v":1,"sg":false,"u":null})");
}

TEST(ClientTokenDataTest, RoundTripWithoutAFailureLine) {
  CaptureStdout();
  EXPECT_EQ(ClientTokenData::decode(FULL_TOKEN), fullToken());
  EXPECT_EQ(ClientTokenData::decode(ClientTokenData{}.encode()), ClientTokenData{});
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(ClientTokenDataTest, MissingSelfGeneratedIsNotAFailure) {
  CaptureStdout();
  // "sg" is absent yet nothing is printed, so a missing "sg" is allowed and the field keeps false.
  const auto token = ClientTokenData::decode(R"({"tc":1,"te":2,"a":1,"g":0,"m":30,"sv":false,"v":1,"u":null})");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(token.selfGenerated);
  EXPECT_EQ(token.timeExpire, 2);
}

// Reading stops at the first bad key: earlier keys are kept, later ones keep defaults.
struct PartialCase {
  const char* json;
  ClientTokenData expected;
};

// Makes gtest name a failing parameter by its JSON text.
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.json; }

// Returns a default token changed by the given callable; the auto parameter makes this a function
// template.
ClientTokenData with(auto change) {
  ClientTokenData token;
  change(token);
  return token;
}

class ClientTokenPartialTest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(ClientTokenPartialTest, StopsAtTheFirstBadKeyWithOneLine) {
  CaptureStdout();
  const ClientTokenData token = ClientTokenData::decode(GetParam().json);
  EXPECT_EQ(GetCapturedStdout(), "parsing Token Error.\n");
  EXPECT_EQ(token, GetParam().expected);
}

// An empty object also prints the line, so a missing key other than "sg" counts as a failure. Each
// case keeps only the keys read before the first bad one: for {"s":5,"tc":9} the wrongly typed "s"
// fails first, so "tc" is never read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientTokenPartialTest,
    ::testing::Values(
        PartialCase{"{}", ClientTokenData{}},
        PartialCase{"not json", ClientTokenData{}},
        PartialCase{"[1,2]", ClientTokenData{}},
        PartialCase{R"({"s":"sig"})", with([](ClientTokenData& token) { token.signature = "sig"; })},
        PartialCase{R"({"s":5,"tc":9})", ClientTokenData{}},
        PartialCase{R"({"tc":9,"te":null,"a":2})", with([](ClientTokenData& token) { token.timeCreated = 9; })},
        PartialCase{R"({"tc":9,"te":8,"a":300,"g":1})", with([](ClientTokenData& token) {
                      // "a":300 is refused, so only "tc" and "te", read before it, are kept.
                      token.timeCreated = 9;
                      token.timeExpire = 8;
                    })},
        PartialCase{R"({"tc":9,"te":8,"a":2,"g":1,"m":5,"sv":"yes","v":4})", with([](ClientTokenData& token) {
                      token.timeCreated = 9;
                      token.timeExpire = 8;
                      token.accountType = 2;
                      token.groupId = 1;
                      token.maxSessionMinutes = 5;
                    })},
        PartialCase{R"({"tc":1.5,"te":8})", ClientTokenData{}},
        PartialCase{R"({"tc":1,"te":2,"a":1,"g":0,"m":30,"sv":false,"v":1,"u":7,"sg":true})", with([](ClientTokenData& token) {
                      // "a", "m", "sv" and "v" equal their defaults, so only the changed fields
                      // are set; "sg" follows the bad "u" and keeps false.
                      token.timeCreated = 1;
                      token.timeExpire = 2;
                      token.groupId = 0;
                    })}));

}  // namespace
}  // namespace velun

/*
 * Tests the two hello records. They check the fields the ClientHelloData constructor fixes, and
 * the golden JSON of entry and exit-relay hellos. They also check that relay-side decoding accepts
 * what the client encodes and rejects unlisted values or a missing key. Finally they cover the
 * space-terminated hex text used for reconnection tokens. encode writes "pa" as "ECDH" whatever
 * the field holds, so the round trips set the field to "ECDH" before comparing.
 */
#include <gtest/gtest.h>

#include "core/records/client_hello_data.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"

namespace velun {
namespace {

using DataType = ClientHelloData::DataType;

constexpr std::string_view DEFAULT_TOKEN_JSON =
    R"({"tc":0,"te":9223372036854775807,"a":1,"g":-1,"m":30,"sv":false,"v":1,"sg":false,"u":null})";

ClientHelloData entryHello() {
  Bytes aes(16);
  // The AES key is the bytes 0 to 15 and appears base64-encoded under "a"; Bytes{1,2,3} becomes
  // "p":"AQID" and Bytes{4,5,6} becomes "r":"BAUG".
  for (std::size_t i = 0; i < aes.size(); ++i) aes[i] = static_cast<std::uint8_t>(i);
  ClientHelloData hello(aes, 0, DataType::CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR, Bytes{1, 2, 3}, std::nullopt,
                        Bytes{4, 5, 6}, std::nullopt, 0, 0, 0, 2, "00010001");
  hello.clientToken = ClientTokenData{};
  hello.encryptHeader = true;
  return hello;
}

TEST(ClientHelloDataTest, ConstructorSetsTheFixedFields) {
  const ClientHelloData hello(std::nullopt, 0, DataType::UNKNOWN, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, 0, 0, 0, 2, "01020304");
  // os, the algorithms and the encryption flags come out the same for any constructor arguments;
  // appVersion comes from the last one.
  EXPECT_EQ(hello.os, "4");
  EXPECT_EQ(hello.appVersion, "01020304");
  EXPECT_FALSE(hello.clientToken);
  EXPECT_EQ(hello.keyExchange, CryptoConstant::KeyExchangeAlgorithm::KEY_EXCHANGE_ECDHE_SECP384R1);
  EXPECT_EQ(hello.cipher, CryptoConstant::DataCipherAlgorithm::CIPHER_AES_GCM_128);
  EXPECT_FALSE(hello.encryptData);
  EXPECT_FALSE(hello.encryptHeader);
  EXPECT_TRUE(hello.encryptHandshake);
}

TEST(ClientHelloDataTest, GoldenEntryHello) {
  // No token: "t" is null after "pa"; "ct" is the token's JSON text as a string.
  const std::string expected = std::string(R"({"c":0,"d":1,"r":"BAUG","a":"AAECAwQFBgcICQoLDA0ODw==","ct":)") +
                               OrderedJson(std::string(DEFAULT_TOKEN_JSON)).dump() +
                               R"(,"p":"AQID","pa":"ECDH","t":null,"tc":0,"u1":0,"u2":0,"v":2,"ed":false,"e":true,)"
                               R"("eh":true,"as":1,"akv":1,"ac":11,"ae":1,"am":1,"o":"4","av":"00010001"})";
  EXPECT_EQ(entryHello().encode(), expected);
}

TEST(ClientHelloDataTest, GoldenHelloWithTokenAndAnyAlgorithmText) {
  // Without an AES key or token, "a" and "ct" are left out. Bytes{9} becomes "t":"CQ==", and "pa"
  // is still "ECDH" although "RSA" was passed.
  ClientHelloData hello(std::nullopt, 0, DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR, Bytes{1, 2, 3},
                        std::string("RSA"), Bytes{4, 5, 6}, Bytes{9}, 0, 0, 0, 2, "v");
  hello.encryptData = true;
  EXPECT_EQ(hello.encode(),
            R"({"c":0,"d":5,"r":"BAUG","t":"CQ==","p":"AQID","pa":"ECDH","tc":0,"u1":0,"u2":0,"v":2,"ed":true,)"
            R"("e":false,"eh":true,"as":1,"akv":1,"ac":11,"ae":1,"am":1,"o":"4","av":"v"})");
}

TEST(ClientHelloDataTest, RelaySideDecodesWhatTheClientSends) {
  ClientHelloData hello = entryHello();
  hello.publicKeyAlgorithm = "ECDH";
  const std::string text = hello.encode();
  const auto decoded = ClientHelloData::decode(asBytes(text));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, hello);
}

TEST(ClientHelloDataTest, RelaySideRejectsUnlistedValues) {
  Json json = Json::parse(entryHello().encode());
  for (const auto& [key, value] : {std::pair{"ac", Json(2)}, {"d", Json(2)}, {"ae", Json(4)}, {"r", Json("!!")},
                                   {"ct", Json("not json")}, {"eh", Json(1)}}) {
    // Each bad value goes into its own copy, so exactly one key is wrong per check.
    Json bad = json;
    bad[key] = value;
    EXPECT_FALSE(ClientHelloData::fromJson(bad)) << key;
  }
  Json missing = json;
  missing.erase("tc");
  // A missing key is reported with the specific missingKey error, not just any failure.
  EXPECT_EQ(ClientHelloData::fromJson(missing).error(), RecordErrc::missingKey);
}

TEST(ExitRelayClientHelloDataTest, GoldenDefault) {
  const std::string inner =
      R"({"c":0,"d":0,"pa":"ECDH","t":null,"tc":0,"u1":0,"u2":0,"v":2,"ed":false,"e":false,"eh":true,)"
      R"("as":1,"akv":1,"ac":11,"ae":1,"am":1,"o":"4","av":""})";
  // In the exit-relay record the token is a JSON object under "t", while the inner hello keeps its
  // null "t" and empty "av".
  EXPECT_EQ(ExitRelayClientHelloData{}.encode(), R"({"ch":)" + inner + R"(,"t":)" + std::string(DEFAULT_TOKEN_JSON) +
                                                     R"(,"v":1,"c":"64","r":0})");
}

TEST(ExitRelayClientHelloDataTest, ReconnectionTokens) {
  ExitRelayClientHelloData hello;
  hello.reconnectionTokens = std::vector<SignedBytes>{{0x01, 0x0A}, {-1}};
  // Each token is written as lowercase hex followed by one space: {0x01,0x0A} gives "010a " and
  // {-1} gives "ff ". An empty list gives "".
  EXPECT_EQ(hello.toJson()["rts"], "010a ff ");
  hello.reconnectionTokens = std::vector<SignedBytes>{};
  EXPECT_EQ(hello.toJson()["rts"], "");
  hello.reconnectionTokens = std::vector<SignedBytes>{{}, {0x7F}};
  // The leading space in " 7f " stands for an empty first token.
  EXPECT_EQ(ExitRelayClientHelloData::decodeReconnectionTokens(" 7f "), hello.reconnectionTokens);
  // These are refused: a token without its trailing space, an odd number of digits in any token,
  // and non-hex digits.
  for (const char* bad : {"010a", "010 ", "zz ", "0a 0 "}) {
    EXPECT_FALSE(ExitRelayClientHelloData::decodeReconnectionTokens(bad)) << bad;
  }
}

TEST(ExitRelayClientHelloDataTest, RelaySideRoundTrip) {
  ExitRelayClientHelloData hello;
  hello.clientHelloData = entryHello();
  hello.clientHelloData.publicKeyAlgorithm = "ECDH";
  hello.exitRelayCountryCode = "JP";
  hello.exitRelayRegionCode = 3;
  hello.token.signature = "sig";
  hello.reconnectionTokens = std::vector<SignedBytes>{{1, 2}, {3}};
  const std::string text = hello.encode();
  const Json json = Json::parse(text);
  EXPECT_TRUE(json["t"].is_object());
  EXPECT_TRUE(json["ch"]["ct"].is_string());
  const auto decoded = ExitRelayClientHelloData::decode(asBytes(text));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->clientHelloData, hello.clientHelloData);
  EXPECT_EQ(decoded->token, hello.token);
  EXPECT_EQ(decoded->exitRelayCountryCode, "JP");
  EXPECT_EQ(decoded->exitRelayRegionCode, 3);
  EXPECT_EQ(decoded->reconnectionTokens, hello.reconnectionTokens);
  // Decoding fills reconnectionTokens from "rts" but leaves the string form absent.
  EXPECT_FALSE(decoded->reconnectionTokensString);
}

}  // namespace
}  // namespace velun

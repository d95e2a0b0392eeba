/*
 * Tests how a server hello record is read from JSON, encoded back and turned into the bytes its
 * signature covers. helloJson gives a hello with every key, and each variant case changes or
 * removes one key. This marks which fields must be present and well formed, and which are read as
 * absent. spki supplies the encoded public key, and its length sets the layout of the signed data.
 */
#include "core/records/server_hello_data.hpp"

#include <gtest/gtest.h>

#include "core/crypto/base64.hpp"
#include "test_pki.hpp"

namespace velun {
namespace {

// A fixed prefix, then a 97-byte point that starts with 0x04 and holds the bytes 0 to 95. The
// tests below expect 120 bytes in all.
Bytes spki() {
  Bytes bytes = *base64::decode("MHYwEAYHKoZIzj0CAQYFK4EEACIDYgA=");
  bytes.push_back(0x04);
  for (int i = 0; i < 96; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

// A complete hello in which every byte field is base64 and the certificate comes from the test key
// files.
Json helloJson() {
  return Json{{"c", base64::encode(testing::TestPki::readBytes("exit-relay.cert.der"))},
              {"ci", 77},
              {"cc", "JP"},
              {"d", 2},
              {"e", "AQI="},
              {"p", base64::encode(spki())},
              {"pa", "ECDH"},
              {"r", base64::encode(Bytes(32, 0xAB))},
              {"rc", 0},
              {"s", base64::encode(Bytes(256, 0x55))},
              {"a", base64::encode(Bytes(16, 0x11))},
              {"tc", 5},
              {"v", 2},
              {"er", "US1DE2"},
              {"esca", true}};
}

TEST(ServerHelloDataTest, DecodesEveryField) {
  const auto hello = ServerHelloData::fromJson(helloJson());
  ASSERT_TRUE(hello) << hello.error().message();
  ASSERT_TRUE(hello->certificate);
  EXPECT_EQ(hello->certificate->der(), testing::TestPki::readBytes("exit-relay.cert.der"));
  EXPECT_EQ(hello->clientId, 77);
  EXPECT_EQ(hello->countryCode, "JP");
  EXPECT_EQ(hello->dataType, 2);
  EXPECT_EQ(hello->extensionKey, (Bytes{1, 2}));
  EXPECT_EQ(hello->publicKeyEncoded, spki());
  ASSERT_TRUE(hello->publicKey);
  // The public key is the 97-byte point taken from the encoded key, without the prefix.
  EXPECT_EQ(hello->publicKey->size(), 97u);
  EXPECT_EQ(hello->publicKey->front(), 0x04);
  EXPECT_EQ(hello->publicKeyAlgorithm, "ECDH");
  EXPECT_EQ(hello->random, Bytes(32, 0xAB));
  EXPECT_EQ(hello->replyCode, ServerHelloReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_EQ(hello->signature, Bytes(256, 0x55));
  EXPECT_EQ(hello->aesForVelunHeader, Bytes(16, 0x11));
  EXPECT_EQ(hello->tempClientId, 5);
  EXPECT_EQ(hello->version, 2);
  ASSERT_EQ(hello->exitRelays.size(), 2u);
  EXPECT_EQ(hello->exitRelays[1].countryCode, "DE");
  EXPECT_TRUE(hello->enforceSwitchConnectionEveryFewMinutes);
}

// A case sets one key to a value, or removes it when the value is null, and states whether
// decoding must still succeed.
struct VariantCase {
  const char* name;
  const char* key;
  Json value;  // null removes the key
  bool decodes;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class ServerHelloVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(ServerHelloVariantTest, DecodesOrFails) {
  Json json = helloJson();
  // A JSON null in the case means the key is erased, not set to null.
  if (GetParam().value.is_null()) {
    json.erase(GetParam().key);
  } else {
    json[GetParam().key] = GetParam().value;
  }
  EXPECT_EQ(static_cast<bool>(ServerHelloData::fromJson(json)), GetParam().decodes);
}

// Reply code 7 passes but 8 and -1 fail, and a 119-byte public key fails. A certificate that is
// present must be base64 and DER, and "esca" must be a bool. Signature text that is not base64
// still decodes. A client id of 2^31 is out of range, and "ci", "d", "rc", "tc", "v" and "esca"
// are all required.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerHelloVariantTest,
    ::testing::Values(VariantCase{"ReplyCode7", "rc", 7, true}, VariantCase{"ReplyCode8", "rc", 8, false},
                      VariantCase{"ReplyCodeNegative", "rc", -1, false},
                      VariantCase{"ShortPublicKey", "p", base64::encode(Bytes(119, 1)), false},
                      VariantCase{"PublicKeyNotBase64", "p", "%%%", false},
                      VariantCase{"NoPublicKey", "p", nullptr, true},
                      VariantCase{"CertificateNotBase64", "c", "%%%", false},
                      VariantCase{"CertificateNotDer", "c", "AAAA", false},
                      VariantCase{"NoCertificate", "c", nullptr, true},
                      VariantCase{"SignatureNotBase64", "s", "not base64", true},
                      VariantCase{"SignatureNotAString", "s", 5, false},
                      VariantCase{"ExitRelaysOfFour", "er", "US1D", true},
                      VariantCase{"ExitRelayRegionNotADigit", "er", "US1DEx", false},
                      VariantCase{"ClientIdTooLarge", "ci", 2147483648LL, false},
                      VariantCase{"NoClientId", "ci", nullptr, false}, VariantCase{"NoDataType", "d", nullptr, false},
                      VariantCase{"NoReplyCode", "rc", nullptr, false},
                      VariantCase{"NoTempClientId", "tc", nullptr, false},
                      VariantCase{"NoVersion", "v", nullptr, false}, VariantCase{"NoEnforce", "esca", nullptr, false},
                      VariantCase{"EnforceNotBool", "esca", 1, false}));

// Signature, header key, random and extension key read as absent when they are not base64. A
// four-character "er" gives an empty relay list.
TEST(ServerHelloDataTest, LenientBase64FieldsReadAsAbsent) {
  Json json = helloJson();
  for (const char* key : {"s", "a", "r", "e"}) json[key] = "not base64";
  json["er"] = "US1D";
  const auto hello = ServerHelloData::fromJson(json);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->signature);
  EXPECT_FALSE(hello->aesForVelunHeader);
  EXPECT_FALSE(hello->random);
  EXPECT_FALSE(hello->extensionKey);
  EXPECT_TRUE(hello->exitRelays.empty());
  EXPECT_FALSE(hello->signedData());  // no random: nothing to verify
}

// Signed data is the version as four big-endian bytes, then the encoded public key, then the
// random bytes. That is 4 + 120 + 32 = 156 bytes here.
TEST(ServerHelloDataTest, SignedDataIsVersionKeyAndRandom) {
  const auto hello = ServerHelloData::fromJson(helloJson());
  ASSERT_TRUE(hello);
  const std::optional<Bytes> data = hello->signedData();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 4u + 120u + 32u);
  EXPECT_EQ(Bytes(data->begin(), data->begin() + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(Bytes(data->begin() + 4, data->begin() + 124), spki());
  EXPECT_EQ(Bytes(data->begin() + 124, data->end()), Bytes(32, 0xAB));

  // An empty but present random still gives signed data. Version -2 is written in two's complement
  // as FF FF FF FE.
  ServerHelloData negative;
  negative.version = -2;
  negative.random = Bytes{};
  // setPublicKeyEncoded returns an error value, so a false result means the key was accepted.
  ASSERT_FALSE(negative.setPublicKeyEncoded(spki()));
  const std::optional<Bytes> negativeData = negative.signedData();
  ASSERT_TRUE(negativeData);
  EXPECT_EQ(Bytes(negativeData->begin(), negativeData->begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
}

// A hello built on the relay side encodes, then decodes to the same certificate, key, signed data,
// signature and exit relays.
TEST(ServerHelloDataTest, RelaySideEncodingRoundTrips) {
  ServerHelloData hello;
  hello.certificate = testing::TestPki::certificate("exit-relay");
  hello.clientId = 9;
  ASSERT_FALSE(hello.setPublicKeyEncoded(spki()));
  hello.random = Bytes(32, 1);
  hello.signature = Bytes(256, 2);
  hello.exitRelays = {CountryRegionHostsData("JP", 1)};
  hello.version = 2;
  const auto text = hello.encode();
  ASSERT_TRUE(text);
  const auto decoded = ServerHelloData::decode(asBytes(*text));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->certificate, hello.certificate);
  EXPECT_EQ(decoded->publicKey, hello.publicKey);
  EXPECT_EQ(decoded->signedData(), hello.signedData());
  EXPECT_EQ(decoded->signature, hello.signature);
  EXPECT_EQ(decoded->exitRelays.at(0).countryCode, "JP");

  // With no byte fields set, only the six plain keys are written. TOKEN_EXPIRED is written as 2,
  // and describe names the reply code.
  ServerHelloData minimal;
  minimal.replyCode = ServerHelloReplyCode::REPLY_CODE_TOKEN_EXPIRED;
  EXPECT_EQ(minimal.encode().value(), R"({"ci":0,"d":0,"rc":2,"tc":0,"v":0,"esca":false})");
  EXPECT_NE(minimal.describe().find("REPLY_CODE_TOKEN_EXPIRED"), std::string::npos);
}

// Text that is not JSON and JSON that is not an object give different errors.
TEST(ServerHelloDataTest, NotJsonOrNotAnObjectFails) {
  EXPECT_EQ(ServerHelloData::decode(asBytes("{")).error(), RecordErrc::notJson);
  EXPECT_EQ(ServerHelloData::decode(asBytes("[]")).error(), RecordErrc::notAnObject);
}

}  // namespace
}  // namespace velun

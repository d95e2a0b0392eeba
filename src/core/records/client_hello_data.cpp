/*
 * Converts a ClientHelloData to JSON and back. toJson writes a fixed key order into an
 * OrderedJson, adding optional byte strings as base64 only when present. fromJson starts from a
 * default hello and reads each key through a FieldReader: plain fields directly, byte strings, the
 * token text and enums through reader functions. The first failure stops reading and becomes the
 * returned error. decode parses the bytes first and reports notJson when they are not JSON.
 */
#include "core/records/client_hello_data.hpp"

#include <utility>

#include "core/records/json_bytes.hpp"

namespace velun {
namespace {

using CC = CryptoConstant;

// "ct" carries the token as JSON text inside a string, so it must be a string, then valid JSON,
// then an object; after that ClientTokenData::fromJson never fails, so a token object with bad
// fields still succeeds here.
std::error_code readTokenText(const Json& value, ClientTokenData& out) {
  if (!value.is_string()) return RecordErrc::wrongType;
  const std::optional<Json> token = parseJson(value.get_ref<const std::string&>());
  if (!token) return RecordErrc::notJson;
  if (!token->is_object()) return RecordErrc::notAnObject;
  out = ClientTokenData::fromJson(*token);
  return {};
}

}  // namespace

// Only the five listed raw values map; any other raw value, for example 2, gives nullopt, which
// makes fromJson fail on "d".
std::optional<ClientHelloData::DataType> ClientHelloData::dataTypeFromRaw(std::int64_t raw) {
  switch (raw) {
    case 0: return DataType::UNKNOWN;
    case 1: return DataType::CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR;
    case 3: return DataType::CLIENT_HELLO_FROM_CONNECTOR_TO_SERVER;
    case 5: return DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR;
    case 7: return DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_DIRECT;
    default: return std::nullopt;
  }
}

// Fields without a parameter keep their in-class defaults: os, clientToken absent, the algorithm
// choices and the three encryption flags.
ClientHelloData::ClientHelloData(std::optional<Bytes> aes_, std::int64_t clientId_, DataType dataType_,
                                 std::optional<Bytes> publicKey_, std::optional<std::string> publicKeyAlgorithm_,
                                 std::optional<Bytes> random_, std::optional<Bytes> token_, std::int64_t tempClientId_,
                                 std::int64_t udpDataPort_, std::int64_t udpHandShakePort_, std::int64_t version_,
                                 std::string appVersion_)
    : aes(std::move(aes_)),
      clientId(clientId_),
      dataType(dataType_),
      publicKey(std::move(publicKey_)),
      publicKeyAlgorithm(std::move(publicKeyAlgorithm_)),
      random(std::move(random_)),
      token(std::move(token_)),
      tempClientId(tempClientId_),
      udpDataPort(udpDataPort_),
      udpHandShakePort(udpHandShakePort_),
      version(version_),
      appVersion(std::move(appVersion_)) {}

OrderedJson ClientHelloData::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["c"] = clientId;
  // The underlying int is written, the same raw value that dataTypeFromRaw maps back.
  json["d"] = static_cast<int>(dataType);
  if (random) json["r"] = base64Json(*random);
  if (token) json["t"] = base64Json(*token);
  if (aes) json["a"] = base64Json(*aes);
  // The token goes in as its encoded text, a JSON string, not as a nested object.
  if (clientToken) json["ct"] = clientToken->encode();
  if (publicKey) json["p"] = base64Json(*publicKey);
  // publicKeyAlgorithm is not written, but fromJson reads "pa" back into it, so a decoded hello
  // always holds "ECDH" there.
  json["pa"] = PUBLIC_KEY_ALGORITHM;
  // Written again: keeps its place when present, comes here as null when absent.
  json["t"] = base64OrNull(token);
  json["tc"] = tempClientId;
  json["u1"] = udpDataPort;
  json["u2"] = udpHandShakePort;
  json["v"] = version;
  json["ed"] = encryptData;
  json["e"] = encryptHeader;
  json["eh"] = encryptHandshake;
  // Each algorithm is written as its raw value and read back through CC::fromRaw, which fails on
  // values it does not list.
  json["as"] = rawValue(signatureSigning);
  json["akv"] = rawValue(signatureValidation);
  json["ac"] = rawValue(cipher);
  json["ae"] = rawValue(keyExchange);
  json["am"] = rawValue(mac);
  json["o"] = os;
  json["av"] = appVersion;
  return json;
}

std::string ClientHelloData::encode() const { return dumpJson(toJson()); }

// Keys absent from the optional reads keep the defaults of a default-constructed hello.
Result<ClientHelloData> ClientHelloData::fromJson(const Json& json) {
  ClientHelloData hello;
  FieldReader reader(json);
  reader.required("c", hello.clientId);
  readRequiredWith(reader, "d", hello.dataType, rawValueReader<DataType>(dataTypeFromRaw));
  readOptionalWith(reader, "r", hello.random, readBase64);
  readOptionalWith(reader, "t", hello.token, readBase64);
  readOptionalWith(reader, "a", hello.aes, readBase64);
  readOptionalWith(reader, "ct", hello.clientToken, readTokenText);
  readOptionalWith(reader, "p", hello.publicKey, readBase64);
  // "pa" is read as any string; it is not checked against PUBLIC_KEY_ALGORITHM.
  reader.optional("pa", hello.publicKeyAlgorithm);
  reader.required("tc", hello.tempClientId);
  reader.required("u1", hello.udpDataPort);
  reader.required("u2", hello.udpHandShakePort);
  reader.required("v", hello.version);
  reader.required("ed", hello.encryptData);
  reader.required("e", hello.encryptHeader);
  reader.required("eh", hello.encryptHandshake);
  readRequiredWith(reader, "as", hello.signatureSigning,
                   rawValueReader<CC::SignSignatureAlgorithm>(CC::fromRaw<CC::SignSignatureAlgorithm>));
  readRequiredWith(reader, "akv", hello.signatureValidation,
                   rawValueReader<CC::SignatureValidationAlgorithm>(CC::fromRaw<CC::SignatureValidationAlgorithm>));
  readRequiredWith(reader, "ac", hello.cipher,
                   rawValueReader<CC::DataCipherAlgorithm>(CC::fromRaw<CC::DataCipherAlgorithm>));
  readRequiredWith(reader, "ae", hello.keyExchange,
                   rawValueReader<CC::KeyExchangeAlgorithm>(CC::fromRaw<CC::KeyExchangeAlgorithm>));
  readRequiredWith(reader, "am", hello.mac,
                   rawValueReader<CC::MessageAuthenticationCode>(CC::fromRaw<CC::MessageAuthenticationCode>));
  reader.required("o", hello.os);
  reader.required("av", hello.appVersion);
  // Only a hello whose every key was read is returned; otherwise the error of the first failing
  // key.
  if (reader.failed()) return reader.error();
  return hello;
}

Result<ClientHelloData> ClientHelloData::decode(ByteView bytes) {
  const std::optional<Json> json = parseJson(bytes);
  if (!json) return RecordErrc::notJson;
  return fromJson(*json);
}

}  // namespace velun

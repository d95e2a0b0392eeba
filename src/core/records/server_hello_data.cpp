/*
 * Decodes and encodes a relay's hello reply and builds the byte string its signature covers.
 * fromJson handles p, c and er by hand because each needs a second step after base64 or text: the
 * SPKI length check, DER certificate parsing, and the compact exit-relay list. A failure in any of
 * those steps fails that field. All other keys go through the FieldReader, and every failure is
 * reported once at the end. signedData relies on setPublicKeyEncoded having kept the whole SPKI,
 * and toJson fails before building anything when the exit relays cannot be encoded.
 */
#include "core/records/server_hello_data.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/records/exit_relay_list.hpp"
#include "core/records/json_bytes.hpp"

namespace velun {
namespace {

// Optional base64 that reads as absent when the text does not decode.
std::error_code readLenientBase64(const Json& value, std::optional<Bytes>& out) {
  // A value that is not a string still fails the field; only a string that does not decode is
  // taken as absent.
  if (!value.is_string()) return RecordErrc::wrongType;
  out = base64::decode(value.get_ref<const std::string&>());
  return {};
}

void readLenientBase64Key(FieldReader& reader, std::string_view key, std::optional<Bytes>& out) {
  // Cleared first, so a missing key leaves the field absent even if it held a value before.
  out.reset();
  if (const Json* value = reader.optionalValue(key)) {
    if (const std::error_code error = readLenientBase64(*value, out)) reader.fail(key, error);
  }
}

}  // namespace

Result<ServerHelloData> ServerHelloData::fromJson(const Json& json) {
  ServerHelloData hello;
  FieldReader reader(json);
  if (const Json* p = reader.optionalValue("p")) {
    Bytes spki;
    if (const std::error_code error = readBase64(*p, spki)) {
      reader.fail("p", error);
    } else if (const std::error_code shortKey = hello.setPublicKeyEncoded(std::move(spki))) {
      reader.fail("p", shortKey);
    }
  }
  if (const Json* c = reader.optionalValue("c")) {
    // Certificate has no empty state, so it is read straight into the optional.
    Bytes der;
    if (const std::error_code error = readBase64(*c, der)) {
      reader.fail("c", error);
    } else if (auto certificate = Certificate::fromDer(der)) {
      hello.certificate = std::move(certificate);
    } else {
      reader.fail("c", RecordErrc::invalidCertificate);
    }
  }
  if (const Json* er = reader.optionalValue("er")) {
    std::string text;
    if (const std::error_code error = readValue(*er, text)) {
      reader.fail("er", error);
    } else if (auto relays = decodeExitRelayList(text)) {
      hello.exitRelays = std::move(*relays);
    } else {
      reader.fail("er", relays.error());
    }
  }
  reader.required("ci", hello.clientId);
  reader.optional("cc", hello.countryCode);
  reader.required("d", hello.dataType);
  readLenientBase64Key(reader, "e", hello.extensionKey);
  reader.optional("pa", hello.publicKeyAlgorithm);
  readLenientBase64Key(reader, "r", hello.random);
  // The reply code must be a number from 0 to 7; serverHelloReplyCodeFromRaw gives none for
  // anything else.
  readRequiredWith(reader, "rc", hello.replyCode, rawValueReader<ServerHelloReplyCode>(serverHelloReplyCodeFromRaw));
  readLenientBase64Key(reader, "s", hello.signature);
  readLenientBase64Key(reader, "a", hello.aesForVelunHeader);
  reader.required("tc", hello.tempClientId);
  reader.required("v", hello.version);
  reader.required("esca", hello.enforceSwitchConnectionEveryFewMinutes);
  if (reader.failed()) return reader.error();
  return hello;
}

Result<ServerHelloData> ServerHelloData::decode(ByteView bytes) {
  const std::optional<Json> json = parseJson(bytes);
  if (!json) return RecordErrc::notJson;
  return fromJson(*json);
}

std::error_code ServerHelloData::setPublicKeyEncoded(Bytes spki) {
  // An SPKI of 120 bytes or more is accepted. Any bytes past the first 120 stay in
  // publicKeyEncoded but not in publicKey. A 120-byte SPKI gives a 97-byte point taken from
  // offsets 23 to 119.
  if (spki.size() < SPKI_LENGTH) return RecordErrc::publicKeyTooShort;
  publicKey = Bytes(spki.begin() + SPKI_PREFIX_LENGTH, spki.begin() + SPKI_LENGTH);
  publicKeyEncoded = std::move(spki);
  return {};
}

std::optional<Bytes> ServerHelloData::signedData() const {
  if (!publicKeyEncoded || !random) return std::nullopt;
  // Four bytes are allocated first so the version can be written in place before the key and
  // random are appended; version 1 becomes 00 00 00 01.
  Bytes data(4);
  byte_order::storeBigEndian32(std::span<std::uint8_t, 4>(data.data(), 4), static_cast<std::uint32_t>(version));
  data.insert(data.end(), publicKeyEncoded->begin(), publicKeyEncoded->end());
  data.insert(data.end(), random->begin(), random->end());
  return data;
}

Result<OrderedJson> ServerHelloData::toJson() const {
  // The relays are encoded first, so a failure returns before any JSON is built.
  Result<std::string> relays = encodeExitRelayList(exitRelays);
  if (!relays) return relays.error();
  OrderedJson json = OrderedJson::object();
  if (certificate) json["c"] = base64Json(certificate->der());
  json["ci"] = clientId;
  if (countryCode) json["cc"] = *countryCode;
  json["d"] = dataType;
  if (extensionKey) json["e"] = base64Json(*extensionKey);
  if (publicKeyEncoded) json["p"] = base64Json(*publicKeyEncoded);
  if (publicKeyAlgorithm) json["pa"] = *publicKeyAlgorithm;
  if (random) json["r"] = base64Json(*random);
  json["rc"] = static_cast<int>(replyCode);
  if (signature) json["s"] = base64Json(*signature);
  if (aesForVelunHeader) json["a"] = base64Json(*aesForVelunHeader);
  json["tc"] = tempClientId;
  json["v"] = version;
  // An empty list is left out rather than written as an empty string.
  if (!relays->empty()) json["er"] = *relays;
  json["esca"] = enforceSwitchConnectionEveryFewMinutes;
  return json;
}

Result<std::string> ServerHelloData::encode() const {
  Result<OrderedJson> json = toJson();
  if (!json) return json.error();
  return dumpJson(*json);
}

std::string ServerHelloData::describe() const {
  std::string text = "ServerHelloData(replyCode: ";
  text += caseName(replyCode);
  text += ", clientId: " + std::to_string(clientId);
  text += ", tempClientId: " + std::to_string(tempClientId);
  text += ", version: " + std::to_string(version);
  text += ", dataType: " + std::to_string(dataType);
  text += ", countryCode: " + countryCode.value_or("nil");
  text += ", exitRelays: ";
  // Each relay adds its country code followed directly by its region code, with no separator
  // between relays.
  for (const auto& relay : exitRelays) text += relay.countryCode + std::to_string(relay.regionCode);
  text += ", certificate: ";
  text += certificate ? "present" : "nil";
  text += ", signature: ";
  text += signature ? std::to_string(signature->size()) + " bytes" : "nil";
  text += ", enforceSwitchConnectionEveryFewMinutes: ";
  text += enforceSwitchConnectionEveryFewMinutes ? "true" : "false";
  text += ")";
  return text;
}

}  // namespace velun

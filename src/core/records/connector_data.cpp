/*
 * Reads and writes a connector's JSON with a FieldReader, in one fixed key order. fromJson never
 * fails: on the first bad key it prints FAILURE_LINE and returns what was read, the rest at
 * defaults. Nested records go through their own lenient fromJson after only an object check; "id",
 * "sp", "pk" and "sr" have their own readers. toJson writes all keys, absent ones as null.
 * Equality compares server locations with sameLocation, so the fresh ids that decoding gives do
 * not count.
 */
#include "core/records/connector_data.hpp"

#include <algorithm>

#include "core/crypto/converter.hpp"
#include "core/records/json_bytes.hpp"
#include "core/records/log_line.hpp"
#include "core/records/utf8.hpp"

namespace velun {
namespace {

// "id": a string whose UTF-8 bytes are the identifier, or an array of signed bytes.
std::error_code readUuid(const Json& value, SignedBytes& out) {
  // Each char of the text is copied as one signed byte.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    out.assign(text.begin(), text.end());
    return {};
  }
  // In the array form each element must pass readValue as an int8; the first rejected element
  // fails the whole "id".
  if (!value.is_array()) return RecordErrc::wrongType;
  SignedBytes bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    std::int8_t byte = 0;
    if (const std::error_code error = readValue(element, byte)) return error;
    bytes.push_back(byte);
  }
  // out is replaced only after every element was read, so a failed "id" leaves it unchanged.
  out = std::move(bytes);
  return {};
}

// Bytes that are valid UTF-8 give a string, for example 0x61 0x62 giving "ab"; a byte such as -1
// makes the text invalid, giving the array form, e.g. [97,-1].
OrderedJson uuidJson(const SignedBytes& uuid) {
  const std::string text(uuid.begin(), uuid.end());
  if (utf8::isValid(text)) return text;
  OrderedJson array = OrderedJson::array();
  for (std::int8_t byte : uuid) array.push_back(byte);
  return array;
}

// Only the object check can fail here; the record's own fromJson never fails, so bad fields inside
// still count as read.
template <class Record>
std::error_code readObject(const Json& value, Record& out) {
  if (!value.is_object()) return RecordErrc::wrongType;
  out = Record::fromJson(value);
  return {};
}

std::error_code readServers(const Json& value, std::vector<CountryRegionHostsData>& out) {
  if (!value.is_array()) return RecordErrc::wrongType;
  // Every element is checked before any is decoded, so one non-object fails "sr" without building
  // a partial list.
  if (std::any_of(value.begin(), value.end(), [](const Json& element) { return !element.is_object(); })) {
    return RecordErrc::wrongType;
  }
  std::vector<CountryRegionHostsData> servers;
  servers.reserve(value.size());
  for (const Json& element : value) servers.push_back(CountryRegionHostsData::fromJson(element));
  out = std::move(servers);
  return {};
}

}  // namespace

ConnectorData ConnectorData::fromJson(const Json& json) {
  ConnectorData c;
  FieldReader reader(json);
  reader.optional("v", c.version);
  reader.optional("n", c.name);
  reader.required("s", c.selected);
  reader.required("ai", c.automicImport);
  readOptionalWith(reader, "id", c.uuid, readUuid);
  reader.optionalKeep("sh", c.shareable);
  reader.optionalKeep("t", c.velun);
  reader.optionalKeep("vr", c.verified);
  reader.optional("pv", c.provider);
  reader.optional("e", c.email);
  // "g" is required; a value that is not an object fails the reader, leaving geoInfo absent and
  // every later key at its default.
  if (const Json* geo = reader.requiredValue("g")) {
    IpGeoInfoData info;
    if (const std::error_code error = readObject(*geo, info)) {
      reader.fail("g", error);
    } else {
      c.geoInfo = std::move(info);
    }
  }
  reader.optionalKeep("up", c.udpPort);
  reader.optionalKeep("tp", c.tcpPort);
  reader.optionalKeep("hp", c.httpPort);
  reader.optionalKeep("wssp", c.wssPort);
  reader.optionalKeep("ue", c.udpEnabled);
  reader.optionalKeep("te", c.tcpEnabled);
  reader.optionalKeep("he", c.httpEnabled);
  reader.optionalKeep("wsse", c.wssEnabled);
  // "sp" must be a string that transferProtocolFromRaw knows; an unknown name fails with
  // unknownRawValue.
  readOptionalWith(reader, "sp", c.selectedProtocol, [](const Json& value, TransferProtocol& out) -> std::error_code {
    if (!value.is_string()) return RecordErrc::wrongType;
    const auto protocol = transferProtocolFromRaw(value.get_ref<const std::string&>());
    if (!protocol) return RecordErrc::unknownRawValue;
    out = *protocol;
    return {};
  });
  // "pk" is required; a non-string fails with wrongType before the hex result is considered, and a
  // string that is not hex fails with invalidHex.
  if (const Json* key = reader.requiredValue("pk")) {
    std::optional<Bytes> bytes;
    if (key->is_string()) bytes = Converter::parseHex(key->get_ref<const std::string&>());
    if (!key->is_string()) {
      reader.fail("pk", RecordErrc::wrongType);
    } else if (!bytes) {
      reader.fail("pk", RecordErrc::invalidHex);
    } else {
      // Bytes that are not an RSA key keep the key without a handle: sealing for it fails cleanly.
      c.publicKey.emplace(ByteView(*bytes));
    }
  }
  readOptionalWith(reader, "sr", c.servers, readServers);
  readOptionalWith(reader, "ss", c.selectedServer, readObject<CountryRegionHostsData>);
  readOptionalWith(reader, "ct", c.clientToken, readObject<ClientTokenData>);
  // The connector is returned even after a failure, holding the fields read before the bad key.
  if (reader.failed()) printLine(FAILURE_LINE);
  return c;
}

ConnectorData ConnectorData::decode(std::string_view text) {
  const std::optional<Json> json = parseJson(text);
  return fromJson(json ? *json : Json());
}

OrderedJson ConnectorData::toJson() const {
  OrderedJson json = OrderedJson::object();
  // orNull writes an absent optional as null, matching the all-keys-written layout.
  json["v"] = orNull(version);
  json["n"] = orNull(name);
  json["s"] = selected;
  json["ai"] = automicImport;
  json["id"] = uuid ? uuidJson(*uuid) : OrderedJson(nullptr);
  json["sh"] = shareable;
  json["t"] = velun;
  json["vr"] = verified;
  json["pv"] = orNull(provider);
  json["e"] = orNull(email);
  json["g"] = geoInfo ? geoInfo->toJson() : OrderedJson(nullptr);
  json["up"] = udpPort;
  json["tp"] = tcpPort;
  json["hp"] = httpPort;
  json["wssp"] = wssPort;
  json["ue"] = udpEnabled;
  json["te"] = tcpEnabled;
  json["he"] = httpEnabled;
  json["wsse"] = wssEnabled;
  json["sp"] = selectedProtocol ? OrderedJson(std::string(rawValue(*selectedProtocol))) : OrderedJson(nullptr);
  // The key's stored bytes are written as hex, the form that "pk" decoding parses back.
  json["pk"] = publicKey ? OrderedJson(Converter::bytesToHex(ByteView(publicKey->publicKeyData()))) : OrderedJson(nullptr);
  // Absent servers are written as null, an empty list as [].
  if (servers) {
    OrderedJson list = OrderedJson::array();
    for (const auto& server : *servers) list.push_back(server.toJson());
    json["sr"] = std::move(list);
  } else {
    json["sr"] = nullptr;
  }
  json["ss"] = selectedServer ? selectedServer->toJson() : OrderedJson(nullptr);
  json["ct"] = clientToken ? clientToken->toJson() : OrderedJson(nullptr);
  return json;
}

std::string ConnectorData::encode() const { return dumpJson(toJson()); }

// users takes part here although it never appears in the JSON.
bool ConnectorData::operator==(const ConnectorData& o) const {
  // Both lists must be equally long and match element by element on location, ignoring instance
  // ids.
  const auto sameServers = [](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                      [](const auto& x, const auto& y) { return x.sameLocation(y); });
  };
  const bool sameSelected = selectedServer.has_value() == o.selectedServer.has_value() &&
                            (!selectedServer || selectedServer->sameLocation(*o.selectedServer));
  return version == o.version && name == o.name && selected == o.selected && automicImport == o.automicImport &&
         uuid == o.uuid && shareable == o.shareable && velun == o.velun && provider == o.provider &&
         verified == o.verified && email == o.email && geoInfo == o.geoInfo && users == o.users &&
         udpPort == o.udpPort && tcpPort == o.tcpPort && httpPort == o.httpPort && wssPort == o.wssPort &&
         udpEnabled == o.udpEnabled && tcpEnabled == o.tcpEnabled && httpEnabled == o.httpEnabled &&
         wssEnabled == o.wssEnabled && selectedProtocol == o.selectedProtocol && publicKey == o.publicKey &&
         sameServers(servers, o.servers) && sameSelected && clientToken == o.clientToken;
}

}  // namespace velun

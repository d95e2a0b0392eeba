/*
 * Reads and writes the dispatcher's reply strictly. Keys are read in a fixed order through one
 * FieldReader, and the first failure returns its error instead of a partial reply. Entry relays
 * and the token are decoded by their own types, which return records rather than errors. The
 * custom proxy key is read apart from the reader, so a bad key is logged and dropped. toJson
 * writes the keys in the same order, with absent optionals as null and "pp" left out when there is
 * no key.
 */
#include "core/records/reply0x02_data.hpp"

#include <algorithm>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/records/json_bytes.hpp"
#include "core/records/log_line.hpp"

namespace velun {
namespace {

std::error_code readEntryRelays(const Json& value, std::vector<ConnectorData>& out) {
  if (!value.is_array()) return RecordErrc::wrongType;
  // Every element is checked before any is decoded, so one non-object fails the whole list.
  // Element decoding itself returns a value, not an error.
  if (std::any_of(value.begin(), value.end(), [](const Json& element) { return !element.is_object(); })) {
    return RecordErrc::wrongType;
  }
  std::vector<ConnectorData> relays;
  relays.reserve(value.size());
  for (const Json& element : value) relays.push_back(ConnectorData::fromJson(element));
  // Assigned only after every element is read, so out is left unchanged on failure.
  out = std::move(relays);
  return {};
}

std::error_code readToken(const Json& value, ClientTokenData& out) {
  // Only a non-object fails. Its contents are decoded by ClientTokenData::fromJson, which returns
  // a record, not an error.
  if (!value.is_object()) return RecordErrc::wrongType;
  out = ClientTokenData::fromJson(value);
  return {};
}

// The custom proxy key never fails the reply: a key that cannot be read is logged and left out.
std::optional<PublicKey> readCustomProxyKey(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::error_code error;
  std::optional<Bytes> bytes;
  if (!value->is_string()) {
    error = RecordErrc::wrongType;
  } else if (!(bytes = base64::decode(value->get_ref<const std::string&>()))) {
    error = RecordErrc::invalidBase64;
  } else if (PublicKey key{ByteView(*bytes)}; key.hasKey()) {
    return key;
  } else {
    error = CryptoErrc::invalidRsaPublicKey;
  }
  // The logged line is the fixed prefix followed by the error's message text.
  printLine(std::string(Reply0x02Data::CUSTOM_PROXY_KEY_ERROR_LINE) + error.message());
  return std::nullopt;
}

}  // namespace

Result<Reply0x02Data> Reply0x02Data::fromJson(const Json& json) {
  Reply0x02Data reply;
  FieldReader reader(json);
  // Raw codes outside the listed cases fail with unknownRawValue. For example, "rc": 7 fails the
  // whole reply.
  readRequiredWith(reader, "rc", reply.replyCode, rawValueReader<ReplyCode>(replyCodeFromRaw));
  readRequiredWith(reader, "rc2", reply.replyCode2, rawValueReader<ReplyCode2>(replyCode2FromRaw));
  readOptionalWith(reader, "r", reply.entryRelays, readEntryRelays);
  readOptionalWith(reader, "ct", reply.token, readToken);
  reader.required("ae", reply.accountExpire);
  reader.required("pe", reply.promotionExpire);
  // Set before optionalKeep, so a missing or null "cve" means the version never expires, not 0.
  reply.clientVersionExpire = CLIENT_VERSION_NEVER_EXPIRES;
  reader.optionalKeep("cve", reply.clientVersionExpire);
  reader.optional("c", reply.myCoupon);
  reader.required("oca", reply.othersCouponApplied);
  // A missing or null "p" keeps plan at 0.
  reader.optionalKeep("p", reply.plan);
  reader.optional("pr", reply.customProxy);
  reader.optional("pc", reply.customProxyCookie);
  // Outside the reader's chain, so a bad "pp" cannot stop the reading. The guard skips the key
  // once reading has already stopped.
  if (!reader.failed()) reply.customProxyPublicKey = readCustomProxyKey(reader.optionalValue("pp"));
  reader.required("cumpc", reply.canUserModifyPersistentConnection);
  // "pcn" is required only when the user may not modify the setting. Otherwise it is not read and
  // stays false.
  if (!reply.canUserModifyPersistentConnection) reader.required("pcn", reply.persistentConnection);
  reader.required("cumr", reply.canUserModifyReconnection);
  if (!reply.canUserModifyReconnection) reader.required("rcn", reply.reconnection);
  // Only the first error is returned, and the partly read reply is dropped.
  if (reader.failed()) return reader.error();
  return reply;
}

Result<Reply0x02Data> Reply0x02Data::decode(std::string_view text) {
  const std::optional<Json> json = parseJson(text);
  // Text that is not JSON fails with notJson, where IpGeoInfoData::decode would return defaults.
  if (!json) return RecordErrc::notJson;
  return fromJson(*json);
}

OrderedJson Reply0x02Data::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["rc"] = static_cast<int>(replyCode);
  json["rc2"] = static_cast<int>(replyCode2);
  if (entryRelays) {
    OrderedJson relays = OrderedJson::array();
    for (const auto& relay : *entryRelays) relays.push_back(relay.toJson());
    json["r"] = std::move(relays);
  } else {
    json["r"] = nullptr;
  }
  json["ct"] = token ? token->toJson() : OrderedJson(nullptr);
  json["ae"] = accountExpire;
  json["pe"] = promotionExpire;
  json["cve"] = clientVersionExpire;
  json["c"] = orNull(myCoupon);
  json["oca"] = othersCouponApplied;
  json["p"] = plan;
  json["pr"] = orNull(customProxy);
  json["pc"] = orNull(customProxyCookie);
  // Stores the key's raw bytes as base64, which readCustomProxyKey turns back into a PublicKey.
  if (customProxyPublicKey) json["pp"] = base64Json(customProxyPublicKey->publicKeyData());
  json["cumpc"] = canUserModifyPersistentConnection;
  // "pcn" and "rcn" are always written, though fromJson reads them only when the matching "cumpc"
  // or "cumr" is false.
  json["pcn"] = persistentConnection;
  json["cumr"] = canUserModifyReconnection;
  json["rcn"] = reconnection;
  return json;
}

std::string Reply0x02Data::encode() const { return dumpJson(toJson()); }

}  // namespace velun

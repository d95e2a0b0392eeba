/*
 * Reads and writes the client token's JSON. fromJson reads through a FieldReader but never fails:
 * on a bad key it prints FAILURE_LINE and returns the token as read so far. decode passes a
 * default Json when the text is not JSON, so malformed text takes the same lenient path. toJson
 * writes every field except an absent signature.
 */
#include "core/records/client_token_data.hpp"

#include "core/records/log_line.hpp"

namespace velun {

ClientTokenData ClientTokenData::fromJson(const Json& json) {
  ClientTokenData token;
  FieldReader reader(json);
  reader.optional("s", token.signature);
  reader.required("tc", token.timeCreated);
  reader.required("te", token.timeExpire);
  reader.required("a", token.accountType);
  reader.required("g", token.groupId);
  reader.required("m", token.maxSessionMinutes);
  reader.required("sv", token.skipValidation);
  reader.required("v", token.version);
  reader.optional("u", token.uuid);
  reader.optionalKeep("sg", token.selfGenerated);
  if (reader.failed()) printLine(FAILURE_LINE);
  return token;
}

ClientTokenData ClientTokenData::decode(std::string_view text) {
  const std::optional<Json> json = parseJson(text);
  // A default Json is null, not an object, so text that does not parse is handled like a bad
  // object.
  return fromJson(json ? *json : Json());
}

OrderedJson ClientTokenData::toJson() const {
  OrderedJson json = OrderedJson::object();
  if (signature) json["s"] = *signature;
  json["tc"] = timeCreated;
  json["te"] = timeExpire;
  json["a"] = accountType;
  json["g"] = groupId;
  json["m"] = maxSessionMinutes;
  json["sv"] = skipValidation;
  json["v"] = version;
  json["sg"] = selfGenerated;
  // An absent uuid is written as null, while an absent signature is left out entirely.
  json["u"] = uuid ? OrderedJson(*uuid) : OrderedJson(nullptr);
  return json;
}

std::string ClientTokenData::encode() const { return dumpJson(toJson()); }

}  // namespace velun

/*
 * Converts the client request record and its nested app-info and credential records to and from
 * JSON, and maps request types and 0x02 commands to and from their raw forms. toJson builds each
 * nested record through that record's own toJson and writes null for an absent nested record or
 * type. fromJson reads every key through one FieldReader, which is checked once at the end. decode
 * parses the bytes first and gives notJson before any field is looked at. The command is never
 * read or written, so a decoded request keeps the default command.
 */
#include "core/records/request.hpp"

#include <array>
#include <utility>

#include "core/records/json_bytes.hpp"

namespace velun {
namespace {

// One table serves both directions, so an entry added here can at once be written and read back;
// the array size must match the number of entries.
constexpr std::array<std::pair<Request0x02Command, std::string_view>, 5> COMMANDS{{
    {Request0x02Command::login, "login"},
    {Request0x02Command::modifyPassword, "modifyPassword"},
    {Request0x02Command::registration, "registration"},
    {Request0x02Command::resendVerificationCode, "resendVerificationCode"},
    {Request0x02Command::deleteAccount, "deleteAccount"},
}};

// Adapts a nested record's fromJson to the error-code form that readOptionalWith takes: on failure
// out is left as it was and the record's own error is passed on.
template <class Record>
std::error_code readNested(const Json& value, Record& out) {
  Result<Record> record = Record::fromJson(value);
  if (!record) return record.error();
  out = std::move(*record);
  return {};
}

}  // namespace

std::optional<RequestType> requestTypeFromRaw(std::int64_t raw) {
  // Only 1 to 4 become a RequestType; 0, 5 or a negative value gives none instead of an enum value
  // outside its cases.
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<RequestType>(raw);
}

std::string_view rawValue(Request0x02Command command) {
  for (const auto& [value, raw] : COMMANDS) {
    if (value == command) return raw;
  }
  // An empty view for a command that has no entry in COMMANDS.
  return {};
}

std::optional<Request0x02Command> request0x02CommandFromRaw(std::string_view raw) {
  for (const auto& [value, text] : COMMANDS) {
    // Matching is exact and case-sensitive, so "Login" gives none.
    if (text == raw) return value;
  }
  return std::nullopt;
}

OrderedJson AppInfoData::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["av"] = appVersion;
  json["on"] = osName;
  json["ov"] = osVersion;
  json["uu"] = uuid;
  json["di"] = duidToken;
  return json;
}

Result<AppInfoData> AppInfoData::fromJson(const Json& json) {
  AppInfoData info;
  FieldReader reader(json);
  reader.required("av", info.appVersion);
  reader.required("on", info.osName);
  reader.required("ov", info.osVersion);
  reader.required("uu", info.uuid);
  reader.required("di", info.duidToken);
  if (reader.failed()) return reader.error();
  return info;
}

OrderedJson Credential::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["un"] = username;
  json["p"] = password;
  json["np"] = newPassword;
  json["vc"] = verificationCode;
  return json;
}

Result<Credential> Credential::fromJson(const Json& json) {
  Credential credential;
  FieldReader reader(json);
  reader.required("un", credential.username);
  reader.required("p", credential.password);
  reader.required("np", credential.newPassword);
  reader.required("vc", credential.verificationCode);
  if (reader.failed()) return reader.error();
  return credential;
}

OrderedJson Request::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["ai"] = appInfoData ? appInfoData->toJson() : OrderedJson(nullptr);
  json["c"] = credential ? credential->toJson() : OrderedJson(nullptr);
  // The type is written as its integer, for example REQUEST0x02 as 2, the same form
  // requestTypeFromRaw accepts back.
  json["rt"] = requestType ? OrderedJson(static_cast<int>(*requestType)) : OrderedJson(nullptr);
  json["vv"] = viaVPN;
  // cc is left out entirely when absent, while ai, c and rt are written as null.
  if (countryCode) json["cc"] = *countryCode;
  return json;
}

std::string Request::encode() const { return dumpJson(toJson()); }

Result<Request> Request::fromJson(const Json& json) {
  Request request;
  FieldReader reader(json);
  readOptionalWith(reader, "ai", request.appInfoData, readNested<AppInfoData>);
  readOptionalWith(reader, "c", request.credential, readNested<Credential>);
  readOptionalWith(reader, "rt", request.requestType, rawValueReader<RequestType>(requestTypeFromRaw));
  reader.required("vv", request.viaVPN);
  reader.optional("cc", request.countryCode);
  if (reader.failed()) return reader.error();
  return request;
}

Result<Request> Request::decode(ByteView bytes) {
  const std::optional<Json> json = parseJson(bytes);
  if (!json) return RecordErrc::notJson;
  return fromJson(*json);
}

}  // namespace velun

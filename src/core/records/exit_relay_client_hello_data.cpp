/*
 * Converts the hello sent through the entry relay to the exit relay to and from JSON. The nested
 * client hello is read strictly and its error passed on; the nested token is read leniently after
 * an object check. Reconnection tokens travel in "rts" as one string of hex tokens, each ended by
 * a space, built by encodeReconnectionTokens and split by decodeReconnectionTokens.
 * reconnectionTokensString and velunSessionKeyCR are never written or read.
 */
#include "core/records/exit_relay_client_hello_data.hpp"

#include "core/crypto/converter.hpp"
#include "core/records/json_bytes.hpp"

namespace velun {
namespace {

// The client hello's own error, such as a missing key, becomes the error for "ch".
std::error_code readClientHello(const Json& value, ClientHelloData& out) {
  Result<ClientHelloData> hello = ClientHelloData::fromJson(value);
  if (!hello) return hello.error();
  out = std::move(*hello);
  return {};
}

// Only the object check can fail; bad fields inside the token do not fail "ch" or "t".
std::error_code readToken(const Json& value, ClientTokenData& out) {
  if (!value.is_object()) return RecordErrc::wrongType;
  out = ClientTokenData::fromJson(value);
  return {};
}

// Any text that decodeReconnectionTokens refuses, including a missing final space, is reported as
// invalidHex.
std::error_code readTokens(const Json& value, std::vector<SignedBytes>& out) {
  if (!value.is_string()) return RecordErrc::wrongType;
  auto tokens = ExitRelayClientHelloData::decodeReconnectionTokens(value.get_ref<const std::string&>());
  if (!tokens) return RecordErrc::invalidHex;
  out = std::move(*tokens);
  return {};
}

}  // namespace

// Tokens {0x0a} and {0xff, 0x01} give "0a ff01 "; an empty list gives an empty string.
std::string ExitRelayClientHelloData::encodeReconnectionTokens(const std::vector<SignedBytes>& tokens) {
  std::string text;
  for (const SignedBytes& token : tokens) {
    text += Converter::bytesToHex(token);
    text.push_back(' ');
  }
  return text;
}

std::optional<std::vector<SignedBytes>> ExitRelayClientHelloData::decodeReconnectionTokens(std::string_view text) {
  std::vector<SignedBytes> tokens;
  // Every token, the last one too, ends with a space.
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // No further space means the last token lacks its ending space; an odd position means an odd
    // number of hex digits, as in "abc ".
    if (space == std::string_view::npos || space % 2 != 0) return std::nullopt;
    const std::optional<Bytes> bytes = Converter::parseHex(text.substr(0, space));
    if (!bytes) return std::nullopt;
    tokens.emplace_back(bytes->begin(), bytes->end());
    // Skips the token and its space; for "0a ff01 " the first pass takes "0a" and leaves "ff01 ".
    text.remove_prefix(space + 1);
  }
  return tokens;
}

OrderedJson ExitRelayClientHelloData::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["ch"] = clientHelloData.toJson();
  json["t"] = token.toJson();
  json["v"] = version;
  json["c"] = exitRelayCountryCode;
  json["r"] = exitRelayRegionCode;
  // "rts" is left out when there are no tokens; an empty list is still written, as an empty
  // string.
  if (reconnectionTokens) json["rts"] = encodeReconnectionTokens(*reconnectionTokens);
  return json;
}

std::string ExitRelayClientHelloData::encode() const { return dumpJson(toJson()); }

Result<ExitRelayClientHelloData> ExitRelayClientHelloData::fromJson(const Json& json) {
  ExitRelayClientHelloData hello;
  FieldReader reader(json);
  readRequiredWith(reader, "ch", hello.clientHelloData, readClientHello);
  readRequiredWith(reader, "t", hello.token, readToken);
  reader.required("v", hello.version);
  reader.required("c", hello.exitRelayCountryCode);
  reader.required("r", hello.exitRelayRegionCode);
  // An absent "rts" leaves reconnectionTokens empty, which toJson then leaves out again.
  readOptionalWith(reader, "rts", hello.reconnectionTokens, readTokens);
  if (reader.failed()) return reader.error();
  return hello;
}

Result<ExitRelayClientHelloData> ExitRelayClientHelloData::decode(ByteView bytes) {
  const std::optional<Json> json = parseJson(bytes);
  if (!json) return RecordErrc::notJson;
  return fromJson(*json);
}

}  // namespace velun

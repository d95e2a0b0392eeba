/*
 * Parses the request targets of a client's WebSocket upgrades. parseQuery checks the path and
 * collects the three known query keys, rejecting duplicates and a missing or empty sessionToken.
 * parseWssHandshakeTarget then requires both token keys, accepts only an uncompressed token, and
 * base64-decodes it to a JSON object. parseWssDataTarget requires both token keys to be absent.
 */
#include "reference/relay/core/wss_target.hpp"

#include <optional>

#include "core/crypto/base64.hpp"
#include "core/records/json_reader.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

struct QueryKeys {
  std::optional<std::string_view> sessionToken;
  std::optional<std::string_view> compressed;
  std::optional<std::string_view> clientToken;
};

Result<QueryKeys> parseQuery(std::string_view target) {
  const std::size_t question = target.find('?');
  // With no '?', substr(0, npos) compares the whole target: "/velunvpn" passes here and fails as
  // badQuery below, while "/other?x" fails as wrongPath.
  if (target.substr(0, question) != WSS_HANDSHAKE_PATH) return RelayErrc::wrongPath;
  if (question == std::string_view::npos) return RelayErrc::badQuery;

  QueryKeys keys;
  std::string_view query = target.substr(question + 1);
  // Pairs split at each '&'. An empty pair, as in "a=1&&b=2", has no '=' and rejects the query; a
  // trailing '&' simply ends the loop.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Split at the first '=' only: base64 padding belongs to the value.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return RelayErrc::badQuery;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    std::optional<std::string_view>* slot = key == "sessionToken"            ? &keys.sessionToken
                                            : key == "clientTokenCompressed" ? &keys.compressed
                                            : key == "clientToken"           ? &keys.clientToken
                                                                             : nullptr;
    if (slot == nullptr) continue;  // unknown keys are tolerated
    // A known key given twice is rejected even when both values match.
    if (slot->has_value()) return RelayErrc::badQuery;
    *slot = value;
  }
  if (!keys.sessionToken || keys.sessionToken->empty()) return RelayErrc::badQuery;
  return keys;
}

}  // namespace

Result<WssHandshakeTarget> parseWssHandshakeTarget(std::string_view target) {
  Result<QueryKeys> keys = parseQuery(target);
  if (!keys) return keys.error();
  if (!keys->compressed || !keys->clientToken) return RelayErrc::badQuery;
  // Any value but the exact text "false" is refused, including "False" or "0".
  if (*keys->compressed != "false") return RelayErrc::clientTokenCompressed;

  // The value is decoded as it stands; no percent-decoding is applied first.
  std::optional<Bytes> json = base64::decode(*keys->clientToken);
  if (!json) return RelayErrc::invalidClientToken;
  const std::optional<Json> parsed = parseJson(*json);
  if (!parsed || !parsed->is_object()) return RelayErrc::invalidClientToken;

  WssHandshakeTarget result;
  result.sessionToken = std::string(*keys->sessionToken);
  result.clientToken = ClientTokenData::fromJson(*parsed);
  // Keeps the decoded JSON bytes next to the parsed token.
  result.clientTokenJson = std::move(*json);
  return result;
}

Result<std::string> parseWssDataTarget(std::string_view target) {
  Result<QueryKeys> keys = parseQuery(target);
  if (!keys) return keys.error();
  // A target with token keys is a handshake's, never a data connection.
  if (keys->compressed || keys->clientToken) return RelayErrc::badQuery;
  return std::string(*keys->sessionToken);
}

}  // namespace velun::reference

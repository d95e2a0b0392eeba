/*
 * Converts byte fields to and from base64 text. Reading returns different errors for a non-string
 * value and for a string that does not decode.
 */
#include "core/records/json_bytes.hpp"

#include "core/crypto/base64.hpp"

namespace velun {

OrderedJson base64Json(ByteView bytes) { return base64::encode(bytes); }

OrderedJson base64OrNull(const std::optional<Bytes>& bytes) {
  return bytes ? base64Json(*bytes) : OrderedJson(nullptr);
}

std::error_code readBase64(const Json& value, Bytes& out) {
  if (!value.is_string()) return RecordErrc::wrongType;
  std::optional<Bytes> decoded = base64::decode(value.get_ref<const std::string&>());
  if (!decoded) return RecordErrc::invalidBase64;
  // out is assigned only on success, so a failed read leaves the caller's value untouched.
  out = std::move(*decoded);
  return {};
}

}  // namespace velun

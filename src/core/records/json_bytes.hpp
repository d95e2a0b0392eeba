#pragma once
// Byte strings in JSON records: standard base64 text.
#include <optional>
#include <system_error>

#include "core/base/bytes.hpp"
#include "core/records/json_reader.hpp"

namespace velun {

OrderedJson base64Json(ByteView bytes);
OrderedJson base64OrNull(const std::optional<Bytes>& bytes);

// A base64 string, else invalidBase64 (a string that does not decode) or wrongType.
std::error_code readBase64(const Json& value, Bytes& out);

// Reads an optional key with a conversion of its own; missing or null gives none.
template <class T, class Convert>
void readOptionalWith(FieldReader& reader, std::string_view key, std::optional<T>& out, Convert convert) {
  if (reader.failed()) return;
  const Json* value = reader.optionalValue(key);
  if (value == nullptr) {
    out.reset();
    return;
  }
  T read{};
  if (const std::error_code error = convert(*value, read)) {
    reader.fail(key, error);
    return;
  }
  out = std::move(read);
}

// Reads a required key with a conversion of its own.
template <class T, class Convert>
void readRequiredWith(FieldReader& reader, std::string_view key, T& out, Convert convert) {
  const Json* value = reader.requiredValue(key);
  if (value == nullptr) return;
  if (const std::error_code error = convert(*value, out)) reader.fail(key, error);
}

// An integer raw value of an enumeration, decoded with fromRaw.
template <class E, class FromRaw>
auto rawValueReader(FromRaw fromRaw) {
  return [fromRaw](const Json& value, E& out) -> std::error_code {
    std::int64_t raw = 0;
    if (const std::error_code error = readValue(value, raw)) return error;
    const std::optional<E> decoded = fromRaw(raw);
    if (!decoded) return RecordErrc::unknownRawValue;
    out = *decoded;
    return {};
  };
}

}  // namespace velun

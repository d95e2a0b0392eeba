/*
 * Parses JSON without exceptions, dumps it compactly, and reads typed values with range checks.
 * All integer widths narrow through readInteger. FieldReader holds a reference to the object, so
 * the object must outlive the reader. Once an error is stored, each later lookup returns nullptr
 * and fail keeps the first key and error.
 */
#include "core/records/json_reader.hpp"

#include <cmath>
#include <limits>

namespace velun {
namespace {

// Integers, and floating-point numbers with an integral value, as a JSON decoder
// of numbers would accept them.
std::error_code readInteger(const Json& value, std::int64_t min, std::int64_t max, std::int64_t& out) {
  // Checked before is_number_integer, which is also true for unsigned values, so values above
  // INT64_MAX are never read as int64. Only the upper bound can fail: 200 for int8 is above 127.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return RecordErrc::valueOutOfRange;
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) return RecordErrc::valueOutOfRange;
    out = v;
    return {};
  }
  // An integral float such as 3.0 reads as 3. Values such as 3.5, NaN or infinity fail.
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 itself is not representable as int64: the upper bound is exclusive.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
      return RecordErrc::valueOutOfRange;
    }
    const auto integral = static_cast<std::int64_t>(v);
    if (integral < min || integral > max) return RecordErrc::valueOutOfRange;
    out = integral;
    return {};
  }
  return RecordErrc::wrongType;
}

template <class T>
std::error_code readNarrow(const Json& value, T& out) {
  std::int64_t wide = 0;
  // T's own limits are passed in, so one int64 path checks every width.
  if (auto error = readInteger(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), wide)) {
    return error;
  }
  out = static_cast<T>(wide);
  return {};
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<Json> parseJson(ByteView bytes) {
  Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string dumpJson(const OrderedJson& json) {
  // Indent -1 gives compact output. The replace handler substitutes U+FFFD for invalid UTF-8
  // instead of throwing.
  return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::error_code readValue(const Json& value, bool& out) {
  if (!value.is_boolean()) return RecordErrc::wrongType;
  out = value.get<bool>();
  return {};
}

std::error_code readValue(const Json& value, std::int8_t& out) { return readNarrow(value, out); }
std::error_code readValue(const Json& value, std::int32_t& out) { return readNarrow(value, out); }
std::error_code readValue(const Json& value, std::int64_t& out) { return readNarrow(value, out); }

std::error_code readValue(const Json& value, std::string& out) {
  if (!value.is_string()) return RecordErrc::wrongType;
  out = value.get<std::string>();
  return {};
}

FieldReader::FieldReader(const Json& object) : object_(object) {
  // Failing with an empty key turns every later read into a no-op, so a non-object leaves the
  // record at its defaults.
  if (!object_.is_object()) fail("", RecordErrc::notAnObject);
}

const Json* FieldReader::optionalValue(std::string_view key) {
  if (failed()) return nullptr;
  const auto it = object_.find(key);
  // Null counts as absent, so an optional key written as null reads back as none.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* FieldReader::requiredValue(std::string_view key) {
  if (failed()) return nullptr;
  const Json* value = optionalValue(key);
  if (value == nullptr) fail(key, RecordErrc::missingKey);
  return value;
}

void FieldReader::fail(std::string_view key, std::error_code error) {
  // Keeps the first failure; later calls never overwrite the key or error.
  if (failed()) return;
  error_ = error;
  failedKey_ = key;
}

}  // namespace velun

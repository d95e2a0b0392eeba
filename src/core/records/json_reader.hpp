#pragma once
// Reading a JSON record key by key in a fixed order. The first key that is missing
// (where required), null (where required) or of the wrong type stops the reading:
// every later read is skipped, so a record keeps its defaults from that key on.
// Lenient records print one line and keep what was read; strict ones fail with the error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"
#include "core/records/record_error.hpp"

namespace velun {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One JSON document, or none when the text is not JSON. Never throws.
std::optional<Json> parseJson(std::string_view text);
std::optional<Json> parseJson(ByteView bytes);

// Compact UTF-8 text; strings that are not valid UTF-8 are repaired, so this never throws.
std::string dumpJson(const OrderedJson& json);

// An optional value, or JSON null when absent.
template <class T>
OrderedJson orNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Typed readings of one JSON value; each gives an error for a wrong type or range.
std::error_code readValue(const Json& value, bool& out);
std::error_code readValue(const Json& value, std::int8_t& out);
std::error_code readValue(const Json& value, std::int32_t& out);
std::error_code readValue(const Json& value, std::int64_t& out);
std::error_code readValue(const Json& value, std::string& out);

class FieldReader {
 public:
  // A value that is not an object fails at once.
  explicit FieldReader(const Json& object);

  bool failed() const { return static_cast<bool>(error_); }
  std::error_code error() const { return error_; }
  const std::string& failedKey() const { return failedKey_; }

  // Missing or null fails.
  template <class T>
  void required(std::string_view key, T& out) {
    if (const Json* value = requiredValue(key)) convert(key, *value, out);
  }

  // Missing or null gives an absent field.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (failed()) return;
    const Json* value = optionalValue(key);
    if (value == nullptr) {
      out.reset();
      return;
    }
    T read{};
    if (convert(key, *value, read)) out = std::move(read);
  }

  // Missing or null leaves the field at its default.
  template <class T>
  void optionalKeep(std::string_view key, T& out) {
    if (failed()) return;
    if (const Json* value = optionalValue(key)) convert(key, *value, out);
  }

  // The value under key for a conversion done by the caller: nullptr when reading
  // has stopped, or when the key is missing or null (requiredValue then fails).
  const Json* requiredValue(std::string_view key);
  const Json* optionalValue(std::string_view key);

  // Stops the reading at key with error.
  void fail(std::string_view key, std::error_code error);

 private:
  template <class T>
  bool convert(std::string_view key, const Json& value, T& out) {
    if (const std::error_code error = readValue(value, out)) {
      fail(key, error);
      return false;
    }
    return true;
  }

  const Json& object_;
  std::error_code error_;
  std::string failedKey_;
};

}  // namespace velun

#pragma once
// A signed-byte array carried in JSON as {"header": [..]}; the base of the UDP
// handshake header. It plays no part in tunnel packets.
#include <nlohmann/json.hpp>

#include "core/base/bytes.hpp"

namespace velun {

struct Header {
  static constexpr const char* JSON_KEY = "header";
  SignedBytes header;
  bool operator==(const Header&) const = default;
};

inline void to_json(nlohmann::json& json, const Header& value) {
  json = nlohmann::json{{Header::JSON_KEY, value.header}};
}

// Throws nlohmann::json exceptions for a missing key or a value that is not a
// signed byte, as every record decoder does.
inline void from_json(const nlohmann::json& json, Header& value) {
  const nlohmann::json& array = json.at(Header::JSON_KEY);
  if (!array.is_array()) throw nlohmann::json::type_error::create(302, "\"header\" must be an array", &json);
  SignedBytes bytes;
  bytes.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_number_integer()) throw nlohmann::json::type_error::create(302, "header byte must be an integer", &json);
    const auto v = element.get<std::int64_t>();
    if (v < -128 || v > 127) throw nlohmann::json::out_of_range::create(406, "header byte out of range", &json);
    bytes.push_back(static_cast<std::int8_t>(v));
  }
  value.header = std::move(bytes);
}

}  // namespace velun

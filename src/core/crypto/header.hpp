#pragma once
// A signed-byte array carried in JSON as {"header": [..]}; the base of the UDP
// handshake header. It plays no part in tunnel packets.
#include "core/base/bytes.hpp"

namespace velun {

struct Header {
  static constexpr const char* JSON_KEY = "header";
  SignedBytes header;
  bool operator==(const Header&) const = default;
};

}  // namespace velun

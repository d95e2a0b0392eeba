#pragma once
// The parts of a "wss://host:port/target" URL text. Nothing is percent-decoded or
// encoded: the relay's URL carries base64 text unescaped and must travel as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velun::tunnel {

struct WssUrl {
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 443;
  std::string target;  // path and query, starting with '/'

  // The Host header value.
  std::string hostHeader() const;
};

// None for text that is not a wss URL: another scheme, an empty host, a port outside
// 1..65535, or a space or control character anywhere.
std::optional<WssUrl> parseWssUrl(std::string_view text);

}  // namespace velun::tunnel

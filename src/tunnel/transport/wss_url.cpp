/*
 * Splits a wss URL text into host, port and target without decoding anything, and rebuilds the
 * Host header value from them. The parser checks the scheme prefix and refuses any byte at or
 * below space, or DEL. It then cuts the authority at the first '/' and takes either a bracketed
 * IPv6 host or the text before the last colon. The port is checked with from_chars; a missing path
 * becomes '/', and a missing port stays 443.
 */
#include "tunnel/transport/wss_url.hpp"

#include <charconv>

namespace velun::tunnel {

std::string WssUrl::hostHeader() const {
  // Only a bracketed literal can leave a colon in host, so host ::1 with port 8443 gives
  // [::1]:8443.
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<WssUrl> parseWssUrl(std::string_view text) {
  constexpr std::string_view kScheme = "wss://";
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WssUrl url;
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    // A second colon (an IPv6 address without brackets) and '@' (user info) are refused.
    if (url.host.find(':') != std::string::npos || url.host.find('@') != std::string::npos) return std::nullopt;
  }
  if (url.host.empty()) return std::nullopt;
  if (!portText.empty() || authority.back() == ':') {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Trailing text such as 443x, a port of 0, and anything above 65535 are all refused.
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

}  // namespace velun::tunnel

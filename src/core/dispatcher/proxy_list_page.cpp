/*
 * Finds a dispatcher proxy in a list page by reading it line by line. Each marked line is opened
 * with the proxy record key and decoded as a hex record. proxyPageLine produces the matching line
 * for a single proxy.
 */
#include "core/dispatcher/proxy_list_page.hpp"

#include "core/dispatcher/proxy_text_cipher.hpp"
#include "core/settings/common.hpp"

namespace velun {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

// For example, " ab \n" trims to "ab", and a string made only of whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(WHITE_SPACE);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(WHITE_SPACE);
  return text.substr(start, end - start + 1);
}

// Given "<p>_proxy_X</p>", the text after the marker is cut at '<' and trimmed to "X", which must
// then open and decode as a record.
std::optional<DispatcherProxy> proxyOnLine(std::string_view line, ByteView key) {
  line = trim(line);
  const std::size_t marker = line.find(PROXY_MARKER);
  if (line.empty() || marker == std::string_view::npos) return std::nullopt;
  std::string_view sealed = line.substr(marker + PROXY_MARKER.size());
  sealed = trim(sealed.substr(0, sealed.find('<')));
  Result<std::string> hex = openText(sealed, key);
  if (!hex) return std::nullopt;
  Result<DispatcherProxy> proxy = DispatcherProxy::fromHex(*hex);
  if (!proxy) return std::nullopt;
  return std::move(*proxy);
}

}  // namespace

// Later good records replace earlier ones, and decoys never replace anything, so the page's last
// real record wins.
DispatcherProxy parseProxyListPage(std::string_view page, ByteView key) {
  DispatcherProxy found;
  while (!page.empty()) {
    const std::size_t end = page.find('\n');
    const std::string_view line = page.substr(0, end);
    // A final line without '\n' is still processed, after which the loop ends.
    page = end == std::string_view::npos ? std::string_view() : page.substr(end + 1);
    std::optional<DispatcherProxy> proxy = proxyOnLine(line, key);
    if (proxy && !proxy->dummy) found = std::move(*proxy);
  }
  return found;
}

DispatcherProxy parseProxyListPage(std::string_view page) { return parseProxyListPage(page, Common::proxyRecordKey()); }

// A proxy that fails to encode gives an empty string, with no marker.
std::string proxyPageLine(const DispatcherProxy& proxy, ByteView key) {
  Result<std::string> hex = proxy.toHex();
  return hex ? std::string(PROXY_MARKER) + encryptText(*hex, key) : std::string();
}

}  // namespace velun

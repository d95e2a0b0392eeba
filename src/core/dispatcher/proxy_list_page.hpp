#pragma once
// A proxy list page: any text whose lines may carry an enciphered proxy record after
// the marker "_proxy_", up to the next '<' (so it can sit inside HTML):
//
//   <p>_proxy_BASE64-OF-SEALED-HEX-RECORD</p>
//
// Lines without the marker, lines that do not open, records that do not decode and
// decoys (dummy set) are skipped; the last good record wins.
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/dispatcher/dispatcher_proxy.hpp"

namespace velun {

inline constexpr std::string_view PROXY_MARKER = "_proxy_";

// The proxy found, or an empty proxy (no host name) when the page holds none.
DispatcherProxy parseProxyListPage(std::string_view page, ByteView key);
DispatcherProxy parseProxyListPage(std::string_view page);

// The text a page line carries for proxy, for the reference service and tests.
std::string proxyPageLine(const DispatcherProxy& proxy, ByteView key);

}  // namespace velun

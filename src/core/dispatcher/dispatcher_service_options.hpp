#pragma once
// How the dispatcher client reaches its proxies and pages. The defaults are the
// production values; fromEnvironment() lets tests and demos point the client at a
// local reference service without touching the shared settings:
//   VELUN_DISPATCHER_PROXY_PORT  port of the dispatcher proxies (default 443)
//   VELUN_PROXYURL, VELUN_PROXYURL2  enciphered page addresses that replace the
//                                    built-in ones (the settings keys "proxyurl" and
//                                    "proxyurl2" still take precedence)
#include <chrono>
#include <cstdint>
#include <string>

#include "core/dispatcher/http_transfer.hpp"
#include "core/dispatcher/proxy_text_cipher.hpp"

namespace velun {

struct DispatcherServiceOptions {
  static constexpr const char* PROXY_PORT_ENVIRONMENT = "VELUN_DISPATCHER_PROXY_PORT";
  static constexpr std::uint16_t DEFAULT_PROXY_PORT = 443;

  std::uint16_t proxyPort = DEFAULT_PROXY_PORT;
  std::chrono::milliseconds postTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pageTimeout{std::chrono::seconds(5)};
  std::size_t maxAnswerSize = 1 << 20;
  std::string builtInProxyUrl{BUILT_IN_PROXY_URL};
  std::string builtInProxyUrl2{BUILT_IN_PROXY_URL_2};
  HttpTransferSettings transfer;

  static DispatcherServiceOptions fromEnvironment();
};

}  // namespace velun

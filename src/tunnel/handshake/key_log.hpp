#pragma once
// For packet analysis: when VELUN_KEYLOGFILE names a file, each handshake's key blocks
// are appended to it, one line per block, the way TLS libraries honour SSLKEYLOGFILE:
//
//   entry <clientId> cwm=<hex|-> swm=<hex|-> cwe=<hex> swe=<hex> cwi=<hex|-> swi=<hex|->
//   exit  <clientId> ...
//
// Never written otherwise; the file is created readable by its owner only.
#include "tunnel/handshake/handshake_result.hpp"

namespace velun {

inline constexpr const char* KEY_LOG_ENVIRONMENT = "VELUN_KEYLOGFILE";

void appendKeyLog(const HandshakeResult& result);

}  // namespace velun

#pragma once
// The answer to an IPv4 ICMP echo request, built without I/O. The stand-in
// provider uses it so that a ping through the tunnel gets a reply.
//
//  IPv4 header (IHL*4 bytes) | type 8 | code 0 | checksum | id | seq | data
//  -> same packet with source and destination swapped, type 0, TTL 64 and
//     both checksums recomputed.
#include <optional>

#include "core/base/bytes.hpp"

namespace velun::daemon {

std::optional<Bytes> echoReplyFor(ByteView packet);

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t internetChecksum(ByteView bytes);

}  // namespace velun::daemon

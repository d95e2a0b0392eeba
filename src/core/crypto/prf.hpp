#pragma once
// The TLS 1.2 pseudo-random function with SHA-256 (RFC 5246, section 5):
// P_SHA256(secret, label | seed), cut to the requested length.
#include "core/base/bytes.hpp"

namespace velun {

class PRF {
 public:
  // Exactly length bytes; empty when length <= 0.
  static Bytes compute(ByteView secret, ByteView label, ByteView seed, long long length);
};

// HMAC-SHA256 of one message (32 bytes).
Bytes hmacSha256(ByteView key, ByteView message);

}  // namespace velun

#pragma once
// Cryptographically strong random bytes and integers from OpenSSL's generator.
#include <cstdint>

#include "core/base/bytes.hpp"

namespace velun {

class SecureRandom {
 public:
  // Exactly count bytes; on a generator failure a line is printed and the bytes stay zero.
  static SignedBytes generateRandomBytes(std::size_t count);
  static Bytes randomBytes(std::size_t count);
  static void fill(MutableByteView out);

  // An integer in [0, bound) for bound > 0; a bound of 0 or less gives 0.
  static std::int64_t generateRandomInt(std::int64_t bound);
};

}  // namespace velun

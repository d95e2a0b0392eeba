#pragma once
// Cryptographically strong random bytes and integers from OpenSSL's generator.
//
// A generator failure is an error, never a value: every call either returns fresh
// random bytes or throws RandomnessFailure, so no key, nonce or identifier is ever
// made of zeros. Callers that can end cleanly (a handshake, a tunnel start) catch it.
#include <cstdint>
#include <stdexcept>

#include "core/base/bytes.hpp"

namespace velun {

class RandomnessFailure : public std::runtime_error {
 public:
  RandomnessFailure() : std::runtime_error("the system's random generator failed") {}
};

class SecureRandom {
 public:
  // Exactly count bytes; throws RandomnessFailure when the generator fails.
  static SignedBytes generateRandomBytes(std::size_t count);
  static Bytes randomBytes(std::size_t count);
  static void fill(MutableByteView out);

  // An integer in [0, bound) for bound > 0; a bound of 0 or less gives 0.
  // Throws RandomnessFailure when the generator fails.
  static std::int64_t generateRandomInt(std::int64_t bound);
};

}  // namespace velun

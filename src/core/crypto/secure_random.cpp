#include "core/crypto/secure_random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "core/crypto/byte_order.hpp"

namespace velun {
namespace {

bool fillFromGenerator(MutableByteView out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (out.empty()) return true;
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return false;
}

}  // namespace

void SecureRandom::fill(MutableByteView out) {
  if (!fillFromGenerator(out)) std::puts("generating random value encounters error, this should never happen.");
}

Bytes SecureRandom::randomBytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

SignedBytes SecureRandom::generateRandomBytes(std::size_t count) {
  SignedBytes out(count);
  fill(MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

std::int64_t SecureRandom::generateRandomInt(std::int64_t bound) {
  if (bound <= 0) return 0;
  std::uint8_t raw[8];
  if (!fillFromGenerator(raw)) std::puts("generating random int encounters error, this should never happen.");
  const std::uint64_t high = byte_order::loadBigEndian32(std::span<const std::uint8_t, 4>(raw, 4));
  const std::uint64_t low = byte_order::loadBigEndian32(std::span<const std::uint8_t, 4>(raw + 4, 4));
  const auto x = static_cast<std::int64_t>((high << 32) | low);
  return ((x % bound) + bound) % bound;
}

}  // namespace velun

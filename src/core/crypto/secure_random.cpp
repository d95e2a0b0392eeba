/*
 * Every public call ends in one helper that asks OpenSSL's RAND_bytes for the bytes. On failure
 * the helper clears OpenSSL's error queue, zeroes the buffer and throws RandomnessFailure. The
 * byte-returning calls allocate a buffer of the asked size and then fill it. generateRandomInt
 * draws eight bytes and reduces them into the requested range.
 */
#include "core/crypto/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "core/crypto/byte_order.hpp"

namespace velun {
namespace {

// Fills out or throws; on a throw out holds zeros, which the caller never gets to use.
void fillFromGenerator(MutableByteView out) {
  if (out.empty()) return;
  // RAND_bytes takes an int length, so a buffer longer than INT_MAX is refused here before the
  // cast could shrink it.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    throw RandomnessFailure();
  }
}

}  // namespace

void SecureRandom::fill(MutableByteView out) {
  fillFromGenerator(out);
}

Bytes SecureRandom::randomBytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

SignedBytes SecureRandom::generateRandomBytes(std::size_t count) {
  SignedBytes out(count);
  // The signed buffer is filled through an unsigned view of the same memory, so one fill path
  // serves both byte types.
  fill(MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

std::int64_t SecureRandom::generateRandomInt(std::int64_t bound) {
  if (bound <= 0) return 0;
  std::uint8_t raw[8];
  fillFromGenerator(raw);
  const std::uint64_t high = byte_order::loadBigEndian32(std::span<const std::uint8_t, 4>(raw, 4));
  const std::uint64_t low = byte_order::loadBigEndian32(std::span<const std::uint8_t, 4>(raw + 4, 4));
  // The two halves are joined big-endian into 64 bits, then read as signed, so x may be negative.
  const auto x = static_cast<std::int64_t>((high << 32) | low);
  // The second modulo lifts a negative remainder into range: x = -7 with bound 5 gives (-2 + 5) %
  // 5 = 3.
  return ((x % bound) + bound) % bound;
}

}  // namespace velun

#pragma once
// Masks the 32-byte header region of a tunnel packet in place of sealing it.
//
//   S = 32 bytes cut from the relay's RSA public key (starting 100 bytes before its end)
//   k = P[32] mod |S|
//   H[i] = S[(k + i) mod |S|] ^ P[i] ^ P[i + 32] ^ t_i,   i = 0..31
//   t_i = 0 for i < 16; for i >= 16 the salt steps to P[salt mod N] and t_i is the salt
//
// Only bytes 0-15 come back on the receiving side (bytes 16-31 are noise). The body is
// never touched. Not thread-safe: the salt belongs to one sender.
#include <array>
#include <chrono>
#include <optional>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun {

class Obfuscator {
 public:
  static constexpr std::size_t SECRET_LENGTH = 32;
  static constexpr std::size_t SECRET_OFFSET_FROM_END = 100;
  static constexpr std::size_t MIN_OUTBOUND_LENGTH = 64;
  static constexpr std::size_t MIN_INBOUND_LENGTH = 48;

  // None when the key bytes are shorter than 100 bytes. The salt starts from the
  // whole seconds since 2001-01-01 UTC, as the relays expect nothing of it.
  static std::optional<Obfuscator> create(ByteView keyBytes);
  static std::optional<Obfuscator> create(ByteView keyBytes, std::chrono::system_clock::time_point now);

  Result<Bytes> obfuscateHeader(ByteView packet);
  Result<Bytes> deobfuscateHeader(ByteView packet) const;

  // In place on the packet path.
  std::error_code obfuscateHeaderInPlace(MutableByteView packet);
  std::error_code deobfuscateHeaderInPlace(MutableByteView packet) const;

  const Bytes& secretBytes() const { return secretBytes_; }
  std::uint8_t salt() const { return salt_; }

 private:
  Obfuscator(Bytes secret, std::uint8_t salt);
  Bytes secretBytes_;
  // S | S: the mask for header byte i is doubledSecret_[(P[32] mod 32) + i], no wrapping.
  std::array<std::uint8_t, 2 * SECRET_LENGTH> doubledSecret_{};
  std::uint8_t salt_;
};

}  // namespace velun

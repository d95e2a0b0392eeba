/*
 * Derives a 32-byte mask from a key's bytes and a one-byte salt from the clock, then masks bytes
 * 0-31 of outgoing packets and unmasks bytes 0-15 of incoming ones. create picks the secret and
 * salt and passes them to the private constructor, which lays the secret out twice. The outbound
 * path advances salt_ on every packet, so one instance carries state from send to send. The
 * copying variants run the in-place ones on a fresh buffer.
 */
#include "core/crypto/obfuscator.hpp"

#include <algorithm>
#include <array>

#include "core/crypto/crypto_error.hpp"

namespace velun {
namespace {

constexpr std::size_t kHead = 32;
constexpr std::size_t kRecoverable = 16;
// Seconds between 1970-01-01 and 2001-01-01, the epoch the salt is counted from.
constexpr std::int64_t kReferenceEpochOffset = 978307200;

}  // namespace

std::optional<Obfuscator> Obfuscator::create(ByteView keyBytes) {
  return create(keyBytes, std::chrono::system_clock::now());
}

std::optional<Obfuscator> Obfuscator::create(ByteView keyBytes, std::chrono::system_clock::time_point now) {
  // The secret is the 32 bytes starting 100 bytes before the end: a 270-byte key gives bytes
  // 170-201.
  if (keyBytes.size() < SECRET_OFFSET_FROM_END) return std::nullopt;
  const ByteView secret = keyBytes.subspan(keyBytes.size() - SECRET_OFFSET_FROM_END, SECRET_LENGTH);
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Only the low 8 bits survive the cast: 300 seconds past the reference epoch gives a salt of 44.
  const auto salt = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unixSeconds - kReferenceEpochOffset));
  return Obfuscator(Bytes(secret.begin(), secret.end()), salt);
}

Obfuscator::Obfuscator(Bytes secret, std::uint8_t salt) : secretBytes_(std::move(secret)), salt_(salt) {
  std::copy(secretBytes_.begin(), secretBytes_.end(), doubledSecret_.begin());
  std::copy(secretBytes_.begin(), secretBytes_.end(), doubledSecret_.begin() + SECRET_LENGTH);
}

std::error_code Obfuscator::obfuscateHeaderInPlace(MutableByteView packet) {
  const std::size_t n = packet.size();
  if (n < MIN_OUTBOUND_LENGTH) return CryptoErrc::packetTooShort;
  // The salt reads the packet as it was before masking: keep the original header.
  std::array<std::uint8_t, kHead> original;
  std::copy_n(packet.begin(), kHead, original.begin());
  // The mask starts at P[32] mod 32 (0x45 gives 5). That byte belongs to the body, which the loops
  // below never write.
  const std::uint8_t* secret = doubledSecret_.data() + (packet[kHead] & (SECRET_LENGTH - 1));
  std::uint8_t* out = packet.data();
  const std::uint8_t* body = packet.data() + kHead;
  for (std::size_t i = 0; i < kHead; ++i) out[i] = static_cast<std::uint8_t>(secret[i] ^ original[i] ^ body[i]);
  // Bytes 16-31 also carry the salt, which walks the original packet byte by byte.
  for (std::size_t i = kRecoverable; i < kHead; ++i) {
    // Since n is at least 64 and salt_ is below 256, index stays inside the packet. Header
    // positions are read from the saved copy and the rest from the untouched body.
    const std::size_t index = salt_ < n ? salt_ : salt_ % n;
    salt_ = index < kHead ? original[index] : packet[index];
    out[i] ^= salt_;
  }
  return {};
}

std::error_code Obfuscator::deobfuscateHeaderInPlace(MutableByteView packet) const {
  if (packet.size() < MIN_INBOUND_LENGTH) return CryptoErrc::packetTooShort;
  constexpr std::size_t kMask = SECRET_LENGTH - 1;
  const std::uint8_t* secret = doubledSecret_.data() + (packet[kHead] & kMask);
  for (std::size_t i = 0; i < kRecoverable; ++i) {
    packet[i] = static_cast<std::uint8_t>(packet[i] ^ secret[i] ^ packet[i + kHead]);
  }
  // Bytes 16-31 carry noise that depends on the salt and cannot be undone here, so they are
  // zeroed.
  std::fill(packet.begin() + kRecoverable, packet.begin() + kHead, std::uint8_t{0});
  return {};
}

Result<Bytes> Obfuscator::obfuscateHeader(ByteView packet) {
  Bytes out(packet.begin(), packet.end());
  if (const auto ec = obfuscateHeaderInPlace(out)) return ec;
  return out;
}

Result<Bytes> Obfuscator::deobfuscateHeader(ByteView packet) const {
  Bytes out(packet.begin(), packet.end());
  if (const auto ec = deobfuscateHeaderInPlace(out)) return ec;
  return out;
}

}  // namespace velun

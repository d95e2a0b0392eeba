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
  if (keyBytes.size() < SECRET_OFFSET_FROM_END) return std::nullopt;
  const ByteView secret = keyBytes.subspan(keyBytes.size() - SECRET_OFFSET_FROM_END, SECRET_LENGTH);
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto salt = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unixSeconds - kReferenceEpochOffset));
  return Obfuscator(Bytes(secret.begin(), secret.end()), salt);
}

std::error_code Obfuscator::obfuscateHeaderInPlace(MutableByteView packet) {
  const std::size_t n = packet.size();
  if (n < MIN_OUTBOUND_LENGTH) return CryptoErrc::packetTooShort;
  const std::size_t s = secretBytes_.size();
  // The salt reads the packet as it was before masking: keep the original header.
  std::array<std::uint8_t, kHead> original;
  std::copy_n(packet.begin(), kHead, original.begin());
  const auto before = [&](std::size_t index) { return index < kHead ? original[index] : packet[index]; };
  std::size_t k = packet[kHead] % s;
  for (std::size_t i = 0; i < kHead; ++i, ++k) {
    std::uint8_t t = 0;
    if (i >= kRecoverable) {
      salt_ = before(salt_ % n);
      t = salt_;
    }
    packet[i] = static_cast<std::uint8_t>(secretBytes_[k % s] ^ original[i] ^ packet[i + kHead] ^ t);
  }
  return {};
}

std::error_code Obfuscator::deobfuscateHeaderInPlace(MutableByteView packet) const {
  if (packet.size() < MIN_INBOUND_LENGTH) return CryptoErrc::packetTooShort;
  const std::size_t s = secretBytes_.size();
  std::size_t k = packet[kHead] % s;
  for (std::size_t i = 0; i < kRecoverable; ++i, ++k) {
    packet[i] = static_cast<std::uint8_t>(packet[i] ^ secretBytes_[k % s] ^ packet[i + kHead]);
  }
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

/*
 * Builds the exit relay's reply packets. sealedLength sizes a packet from its items and refuses
 * item counts, item sizes or totals beyond the limits. seal writes the plain header, lays out the
 * items, zero-fills the body up to the minimum, encrypts it and can scramble the whole packet. A
 * call that passes the length and exhaustion checks takes the next number from lastNumber_, which
 * is also its nonce, so numbers only grow for one sealer.
 */
#include "reference/relay/core/reply_sealer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/crypto/byte_order.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

using namespace packet_layout;

constexpr std::uint8_t VERSION_AND_FLAG = 0x11;
constexpr std::size_t ITEM_LENGTH_SIZE = 2;
constexpr std::size_t BODY_PREFIX_SIZE = 2;  // marker and item count
// Each item's length goes into a 16-bit big-endian field, so larger items are refused.
constexpr std::size_t MAX_ITEM_LENGTH = 32767;
// The smallest plain body that, with header and tag, reaches MIN_PACKET_LENGTH; shorter bodies get
// zero filler up to this size.
constexpr std::size_t MIN_PLAIN_BODY = ReplySealer::MIN_PACKET_LENGTH - HEADSIZE - AesGcm::TAG_LENGTH;

}  // namespace

Result<ReplySealer> ReplySealer::create(ByteView serverWriteKey, std::int32_t clientId) {
  Result<AesGcm> key = AesGcm::create(serverWriteKey);
  if (!key) return key.error();
  return ReplySealer(std::move(*key), clientId);
}

// Example: items of 10 and 3 bytes give body = 2 + (2 + 10) + (2 + 3) = 19, which is raised to
// MIN_PLAIN_BODY when smaller.
std::optional<std::size_t> ReplySealer::sealedLength(std::span<const ByteView> items) const {
  if (items.empty() || items.size() > MAX_ITEMS) return std::nullopt;
  std::size_t body = BODY_PREFIX_SIZE;
  for (const ByteView item : items) {
    if (item.size() > MAX_ITEM_LENGTH) return std::nullopt;
    body += ITEM_LENGTH_SIZE + item.size();
  }
  const std::size_t total = HEADSIZE + std::max(body, MIN_PLAIN_BODY) + AesGcm::TAG_LENGTH;
  if (total > MAX_PACKET_LENGTH) return std::nullopt;
  return total;
}

Result<std::size_t> ReplySealer::seal(PacketType type, std::span<const ByteView> items, bool scramble,
                                      MutableByteView out) {
  const std::optional<std::size_t> total = sealedLength(items);
  if (!total || out.size() < *total) return RelayErrc::replyTooLong;
  // Refused before the increment, so the largest number is used once and the counter never
  // overflows.
  if (lastNumber_ == std::numeric_limits<std::int32_t>::max()) return RelayErrc::packetNumbersExhausted;
  const std::int32_t number = ++lastNumber_;

  const MutableByteView packet = out.first(*total);
  // Zeroes the reserved header bytes and the flags byte, which only scrambling sets.
  std::fill_n(packet.begin(), HEADSIZE, std::uint8_t{0});
  packet[0] = VERSION_AND_FLAG;
  packet[TYPE_OFFSET] = packetTypeByte(type);
  // The total fits 16 bits because sealedLength caps it at MAX_PACKET_LENGTH.
  byte_order::storeBigEndian16(packet.subspan<LENGTH_OFFSET, 2>(), static_cast<std::uint16_t>(*total));
  byte_order::storeBigEndian32(packet.subspan<CLIENT_ID_OFFSET, 4>(), static_cast<std::uint32_t>(clientId_));
  byte_order::storeBigEndian32(packet.subspan<PACKET_NUMBER_OFFSET, 4>(), static_cast<std::uint32_t>(number));
  if (scramble) packet[FLAGS_OFFSET] = SCRAMBLED_FLAG;

  const std::size_t plainLength = *total - HEADSIZE - AesGcm::TAG_LENGTH;
  const MutableByteView body = packet.subspan(HEADSIZE, plainLength);
  body[0] = BODY_MARKER;
  body[1] = static_cast<std::uint8_t>(items.size());
  std::size_t offset = BODY_PREFIX_SIZE;
  for (const ByteView item : items) {
    byte_order::storeBigEndian16(body.subspan(offset).first<2>(), static_cast<std::uint16_t>(item.size()));
    offset += ITEM_LENGTH_SIZE;
    if (!item.empty()) std::memcpy(body.data() + offset, item.data(), item.size());
    offset += item.size();
  }
  // Filler after the last item is zeros.
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(offset), body.end(), std::uint8_t{0});

  // The nonce is the number's four bytes exactly as written into the header (big-endian), followed
  // by zeros.
  std::uint8_t nonce[AesGcm::NONCE_LENGTH] = {};
  std::memcpy(nonce, packet.data() + PACKET_NUMBER_OFFSET, 4);
  // Ciphertext and tag are written over the body and the TAG_LENGTH bytes after it. If this fails,
  // the number has still been consumed.
  if (const std::error_code error = key_.seal(nonce, body, packet.subspan(HEADSIZE, plainLength + AesGcm::TAG_LENGTH))) {
    return error;
  }
  // Scrambling runs after sealing and covers the whole packet; the flag byte was set before
  // encryption.
  if (scramble) packet_layout::scramble(packet);
  return *total;
}

}  // namespace velun::reference

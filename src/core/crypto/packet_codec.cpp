/*
 * Builds outgoing tunnel packets into a caller's buffer and opens incoming ones in place, using
 * AES-GCM for header and body, each of them optional. PacketSealer::create turns the two optional
 * keys into AesGcm instances. seal checks the items against the length limits, takes a packet
 * number from the shared counter, frames and seals the body, writes the length and then seals the
 * header. The body must be finished before the header, because the header's nonce is the first 12
 * bytes of the body as sent.
 */
#include "core/crypto/packet_codec.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/velun_packet_data.hpp"

namespace velun {
namespace {

using namespace packet_layout;

constexpr std::size_t kNonceLength = AesGcm::NONCE_LENGTH;
constexpr std::size_t kTagLength = AesGcm::TAG_LENGTH;

Result<std::optional<AesGcm>> prepare(std::optional<ByteView> key) {
  // An absent key is not an error: the result holds an empty optional and that part of the packet
  // stays plain.
  if (!key) return std::optional<AesGcm>{};
  Result<AesGcm> gcm = AesGcm::create(*key);
  if (!gcm) return gcm.error();
  return std::optional<AesGcm>(std::move(*gcm));
}

void bodyNonce(ByteView header, std::uint8_t (&nonce)[kNonceLength]) {
  // The nonce is the four packet-number bytes of the header followed by eight zero bytes.
  std::memset(nonce, 0, sizeof nonce);
  std::memcpy(nonce, header.data() + PACKET_NUMBER_OFFSET, 4);
}

// Item framing: 0x01 | n | (len BE16 | item) * n. An item that already lies at its
// place in out (read there straight from the TUN device) is not copied.
void frameBody(std::span<const ByteView> items, MutableByteView out) {
  out[0] = BODY_MARKER;
  // The count fits in one byte, and each length in 16 bits, only because callers have already
  // checked MAX_ITEMS and MAX_ITEM_LENGTH. memmove allows an item that overlaps its destination.
  out[1] = static_cast<std::uint8_t>(items.size());
  std::size_t offset = 2;
  for (const ByteView item : items) {
    byte_order::storeBigEndian16(out.subspan(offset).first<2>(), static_cast<std::uint16_t>(item.size()));
    offset += 2;
    if (!item.empty() && item.data() != out.data() + offset) std::memmove(out.data() + offset, item.data(), item.size());
    offset += item.size();
  }
}

}  // namespace

Result<PacketSealer> PacketSealer::create(std::optional<ByteView> headerKey, std::optional<ByteView> bodyKey) {
  auto header = prepare(headerKey);
  if (!header) return header.error();
  auto body = prepare(bodyKey);
  if (!body) return body.error();
  PacketSealer sealer;
  sealer.headerKey_ = std::move(*header);
  sealer.bodyKey_ = std::move(*body);
  return sealer;
}

std::optional<std::size_t> PacketSealer::sealedLength(std::span<const ByteView> items) const {
  if (items.size() > MAX_ITEMS) return std::nullopt;
  // With a 32-byte header, items of 100 and 40 bytes and a body key, the length is 32 + 2 + 102 +
  // 42 + 16 = 194.
  std::size_t length = HEADSIZE + 2;
  for (const ByteView item : items) {
    if (item.size() > MAX_ITEM_LENGTH) return std::nullopt;
    length += 2 + item.size();
  }
  if (bodyKey_) length += kTagLength;
  if (length > MAX_PACKET_LENGTH) return std::nullopt;
  return length;
}

Result<std::size_t> PacketSealer::seal(std::span<std::uint8_t, 32> header, std::span<const ByteView> items,
                                       MutableByteView out, AtomicInteger& counter) {
  // These limits are checked here as well as in sealedLength so that each one reports its own
  // error code.
  if (items.size() > MAX_ITEMS) return CryptoErrc::tooManyItems;
  for (const ByteView item : items) {
    if (item.size() > MAX_ITEM_LENGTH) return CryptoErrc::itemTooLong;
  }
  const std::optional<std::size_t> total = sealedLength(items);
  if (!total) return CryptoErrc::packetTooLong;
  if (out.size() < *total) return CryptoErrc::outputTooSmall;
  // The header nonce comes from the body's first 12 bytes; a plain body may be shorter.
  if (headerKey_ && *total - HEADSIZE < kNonceLength) return CryptoErrc::packetTooShort;

  // Taken only once the packet is known to be sendable: every number is a fresh nonce.
  const std::optional<std::int32_t> number = counter.incrementAndGet();
  if (!number) return CryptoErrc::packetCounterExhausted;
  byte_order::storeLittleEndian32(header.subspan<PACKET_NUMBER_OFFSET, 4>(), static_cast<std::uint32_t>(*number));

  const std::size_t plainBodyLength = *total - HEADSIZE - (bodyKey_ ? kTagLength : 0);
  const MutableByteView body = out.subspan(HEADSIZE, plainBodyLength);
  frameBody(items, body);
  if (bodyKey_) {
    std::uint8_t nonce[kNonceLength];
    bodyNonce(header, nonce);
    // Encrypts in place: the plaintext body and its ciphertext start at the same offset, and the
    // tag goes in the 16 bytes after it.
    if (const auto ec = bodyKey_->seal(nonce, body, out.subspan(HEADSIZE, plainBodyLength + kTagLength))) return ec;
  }
  // Written after the body is sealed and before the header is, so that the header seal covers the
  // final length.
  byte_order::storeLittleEndian16(header.subspan<LENGTH_OFFSET, 2>(), static_cast<std::uint16_t>(*total));

  if (headerKey_) {
    const ByteView nonce = out.subspan(HEADSIZE, kNonceLength);
    // Only the first SEALED_HEADER_SIZE header bytes are sealed, and their ciphertext and tag fill
    // the header region of out. The caller's header keeps the number and length written into it.
    if (const auto ec = headerKey_->seal(nonce, ByteView(header).first(SEALED_HEADER_SIZE), out.first(HEADSIZE))) {
      return ec;
    }
  } else {
    std::copy(header.begin(), header.end(), out.begin());
  }
  return *total;
}

std::error_code openHeaderInPlace(AesGcm& headerKey, MutableByteView packet) {
  if (packet.size() < HEADSIZE + kNonceLength) return CryptoErrc::packetTooShort;
  // Decrypted into a local array, so the packet is written only after the tag has checked out.
  std::uint8_t header16[SEALED_HEADER_SIZE];
  if (const auto ec = headerKey.open(packet.subspan(HEADSIZE, kNonceLength), packet.first(HEADSIZE), header16)) {
    return ec;
  }
  std::memcpy(packet.data(), header16, SEALED_HEADER_SIZE);
  std::memset(packet.data() + SEALED_HEADER_SIZE, 0, HEADSIZE - SEALED_HEADER_SIZE);
  return {};
}

Result<std::size_t> openBodyInPlace(AesGcm& bodyKey, MutableByteView packet) {
  if (packet.size() < HEADSIZE + kTagLength) return CryptoErrc::packetTooShort;
  std::uint8_t nonce[kNonceLength];
  // The nonce reads the packet-number bytes in the clear, so with a sealed header
  // openHeaderInPlace must run first.
  bodyNonce(packet, nonce);
  const MutableByteView body = packet.subspan(HEADSIZE);
  if (const auto ec = bodyKey.open(nonce, body, body)) return ec;
  std::memset(packet.data() + SEALED_HEADER_SIZE, 0, HEADSIZE - SEALED_HEADER_SIZE);
  // The 16-byte tag is dropped from the count: a 194-byte packet yields 178.
  return packet.size() - kTagLength;
}

}  // namespace velun

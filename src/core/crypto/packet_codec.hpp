#pragma once
// The tunnel packet codec on caller-supplied buffers: no allocation per packet.
//
// Sending (client -> relay):
//   body   := 0x01 | n | (len BE16 | item) * n
//   number := next packet number, written little-endian into header bytes 8-11
//   body   := AES-GCM(bodyKey, nonce = header[8..12) | 00*8, body)          if bodyKey
//   header[2..4) := 32 + |body| little-endian
//   wire   := AES-GCM(headerKey, nonce = body[0..12), header[0..16)) | body  if headerKey
//          := header | body                                              otherwise
//
// Receiving (relay -> client), in place:
//   openHeaderInPlace: bytes 0-31 (16 ciphertext | 16 tag), nonce = bytes 32-43
//                      -> header16 | 00*16 | body
//   openBodyInPlace:   nonce = bytes 8-11 | 00*8 -> header16 | 00*16 | plaintext
#include <optional>
#include <span>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/atomic_integer.hpp"

namespace velun {

class PacketSealer {
 public:
  static constexpr std::size_t MAX_ITEMS = 255;
  static constexpr std::size_t MAX_ITEM_LENGTH = 32767;
  static constexpr std::size_t MAX_PACKET_LENGTH = 32767;

  // Either key may be absent: an absent header key leaves the header plain, an absent
  // body key leaves the body plain.
  static Result<PacketSealer> create(std::optional<ByteView> headerKey, std::optional<ByteView> bodyKey);

  // Length on the wire of a packet carrying these items, or none when it cannot be sent.
  std::optional<std::size_t> sealedLength(std::span<const ByteView> items) const;

  // header: the 32-byte header with version, type and client id set; its packet number
  // and length are filled in here. Returns the length written to out. An item may
  // already lie in out at its framed place (offset 36 for the first item): the send
  // path reads the IP packet there so that nothing is copied.
  static constexpr std::size_t FIRST_ITEM_OFFSET = 32 + 4;
  Result<std::size_t> seal(std::span<std::uint8_t, 32> header, std::span<const ByteView> items,
                           MutableByteView out, AtomicInteger& counter = packetIdCounter());

 private:
  std::optional<AesGcm> headerKey_;
  std::optional<AesGcm> bodyKey_;
};

// Both return an error for short input or a failed authentication; the packet's
// bytes are then unspecified and it must be dropped.
std::error_code openHeaderInPlace(AesGcm& headerKey, MutableByteView packet);
// Returns the length of header region plus plaintext body.
Result<std::size_t> openBodyInPlace(AesGcm& bodyKey, MutableByteView packet);

}  // namespace velun

#pragma once
// The exit relay's packets to one client. Header fields are big-endian (the client
// reads them in network order); the body is sealed under the exit key block's
// serverWriteEncryptionKey, with the packet number's four bytes as they stand in the
// header followed by eight zero bytes as the nonce.
//
//   0      1      2            4                8             12      13       32
//   +------+------+------------+----------------+-------------+-------+--------+----------- - -
//   | 0x11 | type | total BE16 | client id BE32 | number BE32 | flags | 0 * 19 | sealed body
//   +------+------+------------+----------------+-------------+-------+--------+----------- - -
//   body:  0x01 | n | (len BE16 | item) * n | zero filler
//   flags: 0x80 = the sealed body is scrambled (keyless, undone by the client first)
//
// The header stays plain here: the entry relay seals or masks it for the client. A
// masked header needs a packet of at least 64 bytes, so short packets (time stamps)
// carry filler after their items; the client reads only the items.
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/obfuscator.hpp"
#include "core/crypto/packet_type.hpp"
#include "core/crypto/velun_packet_data.hpp"

namespace velun::reference {

class ReplySealer {
 public:
  static constexpr std::size_t MIN_PACKET_LENGTH = Obfuscator::MIN_OUTBOUND_LENGTH;
  static constexpr std::size_t MAX_PACKET_LENGTH = 32767;  // the total length is a signed 16-bit field
  static constexpr std::size_t MAX_ITEMS = PayloadItems::MAX_ITEMS;  // the client takes 1 to 5 items

  static Result<ReplySealer> create(ByteView serverWriteKey, std::int32_t clientId);

  // The packet's length for these items, none when they cannot be carried in one.
  std::optional<std::size_t> sealedLength(std::span<const ByteView> items) const;
  // Writes the packet to out[0, sealedLength) with the next packet number. Items must
  // not overlap out. Once the largest number has been used nothing more is sealed: a
  // number is a nonce and never comes twice under one key.
  Result<std::size_t> seal(PacketType type, std::span<const ByteView> items, bool scramble, MutableByteView out);

  std::int32_t lastPacketNumber() const { return lastNumber_; }

 private:
  ReplySealer(AesGcm key, std::int32_t clientId) : key_(std::move(key)), clientId_(clientId) {}

  AesGcm key_;
  std::int32_t clientId_;
  std::int32_t lastNumber_ = 0;
};

}  // namespace velun::reference

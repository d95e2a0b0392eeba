#pragma once
// The named packet operations over owned byte strings. Each call prepares its keys;
// the packet path keeps prepared keys instead (PacketSealer, openHeaderInPlace,
// openBodyInPlace) and these wrappers share that code.
#include <optional>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/velun_packet_data.hpp"

namespace velun {

class DataSymmetricKeyUtil {
 public:
  static constexpr std::size_t GCM_NONCE_LENGTH = 12;

  // Frames the items, numbers the packet, seals body and header as asked. The packet's
  // data receives the packet number and total length.
  static Result<Bytes> encryptPacket(std::optional<ByteView> headerKey, std::optional<ByteView> bodyKey,
                                     VelunPacketData& packet, const std::vector<Bytes>& items);

  // header16 | 00*16 | plaintext body.
  static Result<VelunPacketData> decryptPacket(ByteView key, ByteView packet);

  // header16 | 00*16 | bytes 32.. (at least 44 bytes in).
  static Result<Bytes> decryptHeader(ByteView key, ByteView packet);

  // Combined form: nonce | ciphertext | tag.
  static Result<Bytes> seal(ByteView key, ByteView plaintext, ByteView nonce);
  // Opens the combined form.
  static Result<Bytes> open(ByteView key, ByteView combined);
};

}  // namespace velun

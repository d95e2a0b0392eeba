/*
 * Wraps a message for a relay's RSA key. A fresh AES-128 key seals the message, and an RSA block
 * carrying that key and the box length goes in front of the box, optionally followed by random
 * padding.
 */
#include "core/crypto/packet_data_asymmetric_key_util.hpp"

#include <algorithm>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"

namespace velun {

Result<Bytes> PacketDataAsymmetricKeyUtil::sealForPublicKey(const PublicKey& relayKey, ByteView message, bool pad,
                                                           const MtuSource* mtu) {
  const Bytes key = SecureRandom::randomBytes(16);
  const Bytes nonce = SecureRandom::randomBytes(DataSymmetricKeyUtil::GCM_NONCE_LENGTH);
  Result<Bytes> box = DataSymmetricKeyUtil::seal(key, message, nonce);
  if (!box) return box.error();
  // The box length is stored in a 16-bit field of the block, and this check keeps it below 32768.
  if (box->size() >= 32768) return CryptoErrc::packetTooLong;

  // Block layout: magic at bytes 0-5, box length at 6-7, key at 8-23.
  Bytes block(RSA_BLOCK_LENGTH);
  std::copy(std::begin(BLOCK_MAGIC), std::end(BLOCK_MAGIC), block.begin());
  byte_order::storeBigEndian16(MutableByteView(block).subspan<6, 2>(), static_cast<std::uint16_t>(box->size()));
  std::copy(key.begin(), key.end(), block.begin() + 8);

  Result<Bytes> out = relayKey.encrypt(block);
  if (!out) return out.error();
  out->insert(out->end(), box->begin(), box->end());

  if (pad) {
    std::int64_t m = mtu != nullptr ? mtu->storedMtu() : 0;
    if (m < 1) m = DEFAULT_MTU;
    m = std::min(m, MAX_MTU);  // a stored value beyond any datagram must not inflate the message
    // With an MTU of 1400 and 556 bytes so far, room is 1400 - 556 - 36 = 808. When room is below
    // 1, no padding is added.
    const std::int64_t room = m - static_cast<std::int64_t>(out->size()) - static_cast<std::int64_t>(PADDING_RESERVE);
    if (room >= 1) {
      const std::int64_t r = 1 + SecureRandom::generateRandomInt(room);
      const Bytes tail = SecureRandom::randomBytes(static_cast<std::size_t>(r));
      out->insert(out->end(), tail.begin(), tail.end());
    }
  }
  return out;
}

}  // namespace velun

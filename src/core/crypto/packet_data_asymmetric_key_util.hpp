#pragma once
// Seals a handshake message for a relay known only by its RSA key:
//
//   RSA-PKCS1(relay key, "+-*/" | 00 02 | len(box) BE16 | k (16)) | box | random tail
//   box = nonce (12) | AES-128-GCM(k, message) | tag (16)
//
// The random tail (when padding) fills the datagram towards the stored "mtu".
#include <cstdint>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/public_key.hpp"

namespace velun {

// Where the padding reads the stored "mtu" from; the settings store implements it.
class MtuSource {
 public:
  virtual ~MtuSource() = default;
  // The stored value, 0 when unset.
  virtual std::int64_t storedMtu() const = 0;
};

class PacketDataAsymmetricKeyUtil {
 public:
  static constexpr std::int64_t DEFAULT_MTU = 1400;
  static constexpr std::int64_t MAX_MTU = 65535;
  static constexpr std::size_t PADDING_RESERVE = 36;
  static constexpr std::size_t RSA_BLOCK_LENGTH = 24;
  static constexpr std::uint8_t BLOCK_MAGIC[6] = {'+', '-', '*', '/', 0x00, 0x02};

  // With pad set and no source, the padding targets DEFAULT_MTU.
  static Result<Bytes> sealForPublicKey(const PublicKey& relayKey, ByteView message, bool pad,
                                        const MtuSource* mtu = nullptr);
};

}  // namespace velun

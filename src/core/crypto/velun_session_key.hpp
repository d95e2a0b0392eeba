#pragma once
// One relay's key block: six 16-byte values for the two directions of the tunnel.
// Only the two encryption keys feed a cipher; MAC keys and IVs are derived and kept
// because the relays derive them too (the WebSocket entry block has none of them).
#include <optional>

#include "core/base/bytes.hpp"

namespace velun {

struct VelunSessionKey {
  static constexpr std::size_t KEY_LENGTH = 16;

  std::optional<Bytes> clientWriteMacKey;
  std::optional<Bytes> serverWriteMacKey;
  Bytes clientWriteEncryptionKey;
  Bytes serverWriteEncryptionKey;
  std::optional<Bytes> clientWriteIv;
  std::optional<Bytes> serverWriteIv;

  VelunSessionKey(std::optional<Bytes> clientMac, std::optional<Bytes> serverMac, Bytes clientEncryption,
                  Bytes serverEncryption, std::optional<Bytes> clientIv, std::optional<Bytes> serverIv)
      : clientWriteMacKey(std::move(clientMac)),
        serverWriteMacKey(std::move(serverMac)),
        clientWriteEncryptionKey(std::move(clientEncryption)),
        serverWriteEncryptionKey(std::move(serverEncryption)),
        clientWriteIv(std::move(clientIv)),
        serverWriteIv(std::move(serverIv)) {}

  bool operator==(const VelunSessionKey&) const = default;
};

}  // namespace velun

#pragma once
// One relay's key block: six 16-byte values for the two directions of the tunnel.
// Only the two encryption keys feed a cipher; MAC keys and IVs are derived and kept
// because the relays derive them too (the WebSocket entry block has none of them).
#include <optional>

#include "core/base/bytes.hpp"
#include "core/crypto/wipe.hpp"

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
  VelunSessionKey(const VelunSessionKey&) = default;
  VelunSessionKey(VelunSessionKey&&) = default;
  VelunSessionKey& operator=(const VelunSessionKey&) = default;
  VelunSessionKey& operator=(VelunSessionKey&&) = default;
  // Every copy wipes its keys when it goes: a session's keys end with the session.
  ~VelunSessionKey() {
    wipe(clientWriteMacKey);
    wipe(serverWriteMacKey);
    wipe(clientWriteEncryptionKey);
    wipe(serverWriteEncryptionKey);
    wipe(clientWriteIv);
    wipe(serverWriteIv);
  }

  bool operator==(const VelunSessionKey&) const = default;
};

}  // namespace velun

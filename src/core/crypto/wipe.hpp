#pragma once
// Overwrites secrets before their memory goes back to the allocator: session keys,
// the handshake's "aes" and private scalars, the client token. OPENSSL_cleanse is
// not optimised away as a plain fill before a free may be.
#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "core/base/bytes.hpp"

namespace velun {

inline void wipe(Bytes& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

inline void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

template <class T>
void wipe(std::optional<T>& secret) {
  if (secret) wipe(*secret);
}

}  // namespace velun

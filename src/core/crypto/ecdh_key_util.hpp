#pragma once
// P-384 key pairs for one relay handshake, their exported forms, the ECDH agreement,
// and the session key derivation built on it.
//
//   exported public key (120): SubjectPublicKeyInfo prefix (23) | 0x04 | X (48) | Y (48)
//   private key (145, X9.63):  0x04 | X (48) | Y (48) | K (48)
//   peer public key (97):      0x04 | X (48) | Y (48)
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/crypto/wipe.hpp"
#include "core/base/result.hpp"
#include "core/crypto/velun_session_key.hpp"

namespace velun {

struct ECKeyPair {
  Bytes publicKey;   // 120 bytes, goes into a hello
  Bytes privateKey;  // 145 bytes, never leaves the process
  ~ECKeyPair() { wipe(privateKey); }
};

class ECDHKeyUtil {
 public:
  static constexpr std::string_view PUBLIC_KEY_PREFIX_BASE64 = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgA=";
  static constexpr std::size_t PUBLIC_KEY_PREFIX_LENGTH = 23;
  static constexpr std::size_t POINT_LENGTH = 97;
  static constexpr std::size_t SCALAR_LENGTH = 48;
  static constexpr std::size_t EXPORTED_PUBLIC_KEY_LENGTH = PUBLIC_KEY_PREFIX_LENGTH + POINT_LENGTH;
  static constexpr std::size_t PRIVATE_KEY_LENGTH = POINT_LENGTH + SCALAR_LENGTH;
  static constexpr std::size_t SHARED_SECRET_LENGTH = 48;

  static const Bytes& publicKeyPrefix();

  static Result<ECKeyPair> generateECKey();

  // The 48-byte x-coordinate of the shared point: no hashing, no derivation.
  static Result<Bytes> computeSharedSecret(ByteView privateKey, ByteView peerPoint);

  // Arguments in wire order: own private key, the relay's 97-byte point, the server
  // random, the client random.
  static Result<VelunSessionKey> generateVelunSessionKey(ByteView privateKey, ByteView peerPublicKey,
                                                         ByteView serverRandom, ByteView clientRandom);

  // The chained key expansion from a master secret, shared with the relays' side.
  static VelunSessionKey expandSessionKey(ByteView preMasterSecret, ByteView serverRandom, ByteView clientRandom);
};

}  // namespace velun

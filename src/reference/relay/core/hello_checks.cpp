/*
 * Validates decoded client hellos before a relay answers them. Each public check tests the data
 * type first, then goes through checkKeyMaterial for key exchange, cipher, version, public key and
 * random; the entry check also requires the AES key and client token. The first failing reason
 * comes back as a RelayErrc code, and an empty code means the hello passed.
 */
#include "reference/relay/core/hello_checks.hpp"

#include <algorithm>

#include "core/crypto/ecdh_key_util.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

std::error_code checkKeyMaterial(const ClientHelloData& hello) {
  using CC = CryptoConstant;
  if (hello.keyExchange != CC::KeyExchangeAlgorithm::KEY_EXCHANGE_ECDHE_SECP384R1 ||
      hello.cipher != CC::DataCipherAlgorithm::CIPHER_AES_GCM_128) {
    return RelayErrc::unsupportedKeyExchange;
  }
  // Versions below 2 are refused; any higher version is accepted.
  if (hello.version < MIN_HELLO_VERSION) return RelayErrc::unsupportedVersion;
  // The key must exist and parse as a P-384 SubjectPublicKeyInfo; the point extracted here is
  // discarded.
  if (!hello.publicKey || !pointOfPublicKey(*hello.publicKey)) return RelayErrc::invalidPublicKey;
  if (!hello.random || hello.random->size() != CLIENT_RANDOM_LENGTH) return RelayErrc::invalidRandom;
  return {};
}

}  // namespace

Result<Bytes> pointOfPublicKey(ByteView spki) {
  const Bytes& prefix = ECDHKeyUtil::publicKeyPrefix();
  // Length and prefix must both match exactly; the point is everything after the prefix, copied
  // out.
  if (spki.size() != ECDHKeyUtil::EXPORTED_PUBLIC_KEY_LENGTH || !std::equal(prefix.begin(), prefix.end(), spki.begin())) {
    return RelayErrc::invalidPublicKey;
  }
  const ByteView point = spki.subspan(ECDHKeyUtil::PUBLIC_KEY_PREFIX_LENGTH);
  return Bytes(point.begin(), point.end());
}

std::error_code checkEntryClientHello(const ClientHelloData& hello) {
  if (hello.dataType != ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR) return RelayErrc::wrongDataType;
  if (const std::error_code error = checkKeyMaterial(hello)) return error;
  if (!hello.aes || hello.aes->size() != HELLO_KEY_LENGTH) return RelayErrc::invalidAesKey;
  if (!hello.clientToken) return RelayErrc::missingClientToken;
  return {};
}

std::error_code checkExitClientHello(const ExitRelayClientHelloData& hello) {
  const ClientHelloData& inner = hello.clientHelloData;
  if (inner.dataType != ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR) {
    return RelayErrc::wrongDataType;
  }
  return checkKeyMaterial(inner);
}

}  // namespace velun::reference

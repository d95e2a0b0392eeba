/*
 * Builds the server hello a relay answers with. makeKeyedServerHello creates a fresh EC key pair
 * and server random, derives the session key block, and fills an unsigned hello. signServerHello
 * then signs the hello's signedData with the relay's RSA key. refusalServerHello builds the
 * unsigned, keyless refusal form.
 */
#include "reference/relay/core/server_hello_builder.hpp"

#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "reference/relay/core/hello_checks.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {

Result<KeyedServerHello> makeKeyedServerHello(const ClientHelloData& clientHello, std::int64_t dataType) {
  // A missing client key or random is reported as invalidPublicKey.
  if (!clientHello.publicKey || !clientHello.random) return RelayErrc::invalidPublicKey;
  Result<Bytes> clientPoint = pointOfPublicKey(*clientHello.publicKey);
  if (!clientPoint) return clientPoint.error();
  Result<ECKeyPair> pair = ECDHKeyUtil::generateECKey();
  if (!pair) return pair.error();
  const Bytes serverRandom = SecureRandom::randomBytes(SERVER_RANDOM_LENGTH);
  Result<VelunSessionKey> keyBlock =
      ECDHKeyUtil::generateVelunSessionKey(pair->privateKey, *clientPoint, serverRandom, *clientHello.random);
  if (!keyBlock) return keyBlock.error();

  ServerHelloData hello;
  // A failure to encode the new public key aborts before anything is returned.
  if (const std::error_code error = hello.setPublicKeyEncoded(pair->publicKey)) return error;
  hello.publicKeyAlgorithm = std::string(ClientHelloData::PUBLIC_KEY_ALGORITHM);
  hello.random = serverRandom;
  hello.dataType = dataType;
  hello.version = SERVER_HELLO_VERSION;
  hello.replyCode = ServerHelloReplyCode::REPLY_CODE_SUCCESS;
  return KeyedServerHello{std::move(hello), std::move(*keyBlock)};
}

std::error_code signServerHello(ServerHelloData& hello, const RsaPrivateKey& key, bool corrupt) {
  const std::optional<Bytes> message = hello.signedData();
  // A hello whose signed data cannot be produced is reported as a signing failure.
  if (!message) return RelayErrc::signingFailed;
  Result<Bytes> signature = key.signSha256(*message);
  if (!signature) return signature.error();
  // Flips the lowest bit of the last signature byte; an empty signature is left as is.
  if (corrupt && !signature->empty()) signature->back() ^= 0x01;
  hello.signature = std::move(*signature);
  return {};
}

ServerHelloData refusalServerHello(ServerHelloReplyCode code, std::int64_t dataType) {
  ServerHelloData hello;
  hello.replyCode = code;
  hello.dataType = dataType;
  hello.version = SERVER_HELLO_VERSION;
  return hello;
}

}  // namespace velun::reference

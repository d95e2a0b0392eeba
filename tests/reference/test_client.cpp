/*
 * Plays the client's side of the handshakes for the relay tests. Each TestClient holds two fresh
 * EC key pairs, a random 16-byte aes key and two 32-byte randoms, one set for the entry and one
 * for the exit. Over UDP, message1 seals an entry hello for the relay key and openEntryServerHello
 * reads message 2 under aes. entryKeyFrom derives the entry key, and message3 sends the exit hello
 * under that key's client write key. collectFragments and joinFragments rebuild the exit's server
 * hello, from which exitKeyFrom derives the exit key, and the static checks verify each server
 * hello's signature.
 */
#include "test_client.hpp"

#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/trust/certificate_utils.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"

namespace velun::reference::testing {

TestClient::TestClient()
    : entryPair(ECDHKeyUtil::generateECKey().value()),
      exitPair(ECDHKeyUtil::generateECKey().value()),
      aes(SecureRandom::randomBytes(16)),
      entryRandom(SecureRandom::randomBytes(32)),
      exitRandom(SecureRandom::randomBytes(32)) {
  // Fixed token values, only passed through to the hellos and the WSS URL.
  token.signature = "c2lnbmF0dXJl";
  token.uuid = "4b8c6a9e-0000-4000-8000-000000000001";
}

ClientHelloData TestClient::entryHello(bool withToken) const {
  // The hello carries aes, which openEntryServerHello later uses to read message 2.
  ClientHelloData hello(aes, 0, ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR, entryPair.publicKey,
                        "ECDH", entryRandom, std::nullopt, 0, 0, 0, 2, "1.0");
  hello.encryptHeader = true;
  if (withToken) hello.clientToken = token;
  return hello;
}

Bytes TestClient::message1(const PublicKey& relayKey, bool withToken) const {
  return message1For(relayKey, entryHello(withToken));
}

Bytes TestClient::message1For(const PublicKey& relayKey, const ClientHelloData& hello) const {
  // Message 1 is the handshake header followed by the body sealed for the relay's public key.
  const auto header = makeHandshakeHeader(true);
  Bytes message(header.begin(), header.end());
  const Bytes body = PacketDataAsymmetricKeyUtil::sealForPublicKey(relayKey, asBytes(hello.encode()), true).value();
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

Result<ServerHelloData> TestClient::openEntryServerHello(ByteView message2) const {
  // Needs 2 header bytes plus 28 bytes of seal overhead, and bit 0 of the first byte must be set.
  // Anything else is bad_message.
  if (message2.size() < 2 + 28 || (message2[0] & 1) == 0) return std::make_error_code(std::errc::bad_message);
  Result<Bytes> json = DataSymmetricKeyUtil::open(aes, message2.subspan(2));
  if (!json) return json.error();
  return ServerHelloData::decode(*json);
}

std::optional<VelunSessionKey> TestClient::entryKeyFrom(const ServerHelloData& hello) const {
  if (!hello.publicKey || !hello.random || !hello.aesForVelunHeader) return std::nullopt;
  Result<VelunSessionKey> key =
      ECDHKeyUtil::generateVelunSessionKey(entryPair.privateKey, *hello.publicKey, *hello.random, entryRandom);
  if (!key) return std::nullopt;
  // Both write keys are replaced by the relay's header key, so entry traffic uses
  // aesForVelunHeader in both directions.
  key->clientWriteEncryptionKey = *hello.aesForVelunHeader;
  key->serverWriteEncryptionKey = *hello.aesForVelunHeader;
  return *key;
}

ExitRelayClientHelloData TestClient::exitHello(const std::string& country, std::int64_t region) const {
  ExitRelayClientHelloData hello;
  hello.clientHelloData.dataType = ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR;
  hello.clientHelloData.publicKey = exitPair.publicKey;
  hello.clientHelloData.random = exitRandom;
  hello.clientHelloData.encryptData = true;
  hello.exitRelayCountryCode = country;
  hello.exitRelayRegionCode = region;
  hello.token = token;
  hello.version = 1;
  return hello;
}

Bytes TestClient::message3(ByteView headerKey, const ExitRelayClientHelloData& hello) const {
  // Each call uses a fresh random 12-byte nonce.
  return DataSymmetricKeyUtil::seal(headerKey, asBytes(hello.encode()), SecureRandom::randomBytes(12)).value();
}

std::vector<Bytes> TestClient::collectFragments(std::size_t message2Length, const std::vector<Bytes>& datagrams) {
  std::vector<Bytes> fragments;
  for (const Bytes& m : datagrams) {
    // Stops at two fragments, skipping empty datagrams and copies of message 2, which are
    // recognised only by their length.
    if (fragments.size() == 2) break;
    if (m.empty() || m.size() == message2Length) continue;
    // A second candidate whose last byte equals the first fragment's is treated as that fragment's
    // resend.
    if (fragments.size() == 1 && m.back() == fragments.front().back()) continue;
    fragments.push_back(m);
  }
  return fragments;
}

Result<ServerHelloData> TestClient::joinFragments(ByteView headerKey, const std::vector<Bytes>& fragments) {
  Bytes json;
  for (const Bytes& fragment : fragments) {
    // Each fragment needs at least 28 bytes of seal overhead.
    if (fragment.size() < 28) return std::make_error_code(std::errc::bad_message);
    Result<Bytes> piece = DataSymmetricKeyUtil::open(headerKey, fragment);
    if (!piece || piece->empty()) return std::make_error_code(std::errc::bad_message);
    // The last plaintext byte of each piece is dropped before joining. An empty piece was refused
    // just above, so this cannot run past the start.
    json.insert(json.end(), piece->begin(), piece->end() - 1);
  }
  return ServerHelloData::decode(json);
}

std::optional<VelunSessionKey> TestClient::exitKeyFrom(const ServerHelloData& hello) const {
  if (!hello.publicKey || !hello.random) return std::nullopt;
  Result<VelunSessionKey> key =
      ECDHKeyUtil::generateVelunSessionKey(exitPair.privateKey, *hello.publicKey, *hello.random, exitRandom);
  if (!key) return std::nullopt;
  return *key;
}

bool TestClient::entrySignatureValid(const ServerHelloData& hello, const PublicKey& connectorKey) {
  const std::optional<Bytes> message = hello.signedData();
  // Valid only when signedData and the signature both exist and the SHA-256 signature verifies
  // under connectorKey.
  return message && hello.signature && connectorKey.verifySha256(*message, *hello.signature);
}

bool TestClient::exitCertificateAndSignatureValid(const ServerHelloData& hello) {
  if (!hello.certificate) return false;
  // trustedSigningKey gives no key for a certificate it does not accept, which fails the check
  // before any signature is tried.
  const std::optional<PublicKey> key = CertificateUtils::trustedSigningKey(*hello.certificate);
  const std::optional<Bytes> message = hello.signedData();
  return key && message && hello.signature && key->verifySha256(*message, *hello.signature);
}

}  // namespace velun::reference::testing

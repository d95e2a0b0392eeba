/*
 * Builds the client hello for the exit relay and checks the relay's answer. makeExitRelayHello
 * creates a fresh ECDH key pair and a 32-byte random and encodes the hello as JSON. It keeps the
 * private key and random in ExitRelayHello, and acceptExitServerHello later combines them with the
 * relay's public key and random to derive the session key. Both functions report problems by
 * filling the failure argument and returning nullopt.
 */
#include "tunnel/handshake/exit_relay_exchange.hpp"

#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"
#include "core/settings/common.hpp"
#include "core/trust/certificate_utils.hpp"

namespace velun {
namespace {

constexpr std::size_t kClientRandomLength = 32;

ConnectionError exitError(std::string message) {
  return {ConnectionError::Kind::ExitRelayError, std::move(message)};
}

}  // namespace

std::optional<ExitRelayHello> makeExitRelayHello(const ConnectorData& connector, const ClientTokenData& token,
                                                 ConnectionError& failure) {
  if (!connector.selectedServer) {
    failure = exitError("no exit location selected");
    return std::nullopt;
  }
  Result<ECKeyPair> pair = ECDHKeyUtil::generateECKey();
  if (!pair) {
    failure = exitError("connectWithExitRelayThroughEntryRelay error: " + pair.error().message());
    return std::nullopt;
  }
  ExitRelayHello hello;
  hello.privateKey = std::move(pair->privateKey);
  try {
    // A randomness failure is reported as OtherConnectionError rather than as an exit relay error.
    hello.clientRandom = SecureRandom::randomBytes(kClientRandomLength);
  } catch (const RandomnessFailure& error) {
    failure = {ConnectionError::Kind::OtherConnectionError, error.what()};
    return std::nullopt;
  }

  ExitRelayClientHelloData exitHello;
  ClientHelloData& inner = exitHello.clientHelloData;
  inner.dataType = ClientHelloData::DataType::CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR;
  inner.publicKey = std::move(pair->publicKey);
  // The same random is kept in hello.clientRandom, because the session key is later derived from
  // it.
  inner.random = hello.clientRandom;
  inner.keyExchange = CryptoConstant::KeyExchangeAlgorithm::KEY_EXCHANGE_ECDHE_SECP384R1;
  inner.encryptData = true;
  // The exit relay hears the application version as the entry relay does.
  if (Result<std::string> version = Common::appVersionCode()) inner.appVersion = std::move(*version);
  exitHello.exitRelayCountryCode = connector.selectedServer->countryCode;
  exitHello.exitRelayRegionCode = connector.selectedServer->regionCode;
  exitHello.token = token;
  exitHello.version = 1;
  hello.json = exitHello.encode();
  return hello;
}

std::optional<ExitRelayOutcome> acceptExitServerHello(const ServerHelloData& hello, const ExitRelayHello& sent,
                                                      bool checkReplyCode, ConnectionError& failure) {
  // Checks run in this order: reply code, certificate present, signature, key material present,
  // key derivation. The first one that fails decides the message.
  if (checkReplyCode && hello.replyCode != ServerHelloReplyCode::REPLY_CODE_SUCCESS) {
    failure = exitError("serverHello reply code : " + std::string(caseName(hello.replyCode)));
    return std::nullopt;
  }
  if (!hello.certificate) {
    failure = exitError("Exit Relay have no certificate or client cannot parse it correctly.");
    return std::nullopt;
  }
  const std::optional<PublicKey> signingKey = CertificateUtils::trustedSigningKey(*hello.certificate);
  const std::optional<Bytes> signedData = hello.signedData();
  // The conditions short-circuit, so verifySha256 runs only when the key, the signed data and the
  // signature are all present.
  if (!signingKey || !signedData || !hello.signature || !signingKey->verifySha256(*signedData, *hello.signature)) {
    failure = exitError("CERTIFICATE_SIGNATURE_VALIDATION_FAILED");
    return std::nullopt;
  }
  if (!hello.publicKey || !hello.random) {
    failure = exitError("exit relay server hello without public key or random");
    return std::nullopt;
  }
  Result<VelunSessionKey> key =
      ECDHKeyUtil::generateVelunSessionKey(sent.privateKey, *hello.publicKey, *hello.random, sent.clientRandom);
  if (!key) {
    failure = exitError("velunSessionKey generation error: " + key.error().message());
    return std::nullopt;
  }
  return ExitRelayOutcome{std::move(*key), hello.clientId, hello.countryCode,
                          hello.enforceSwitchConnectionEveryFewMinutes};
}

}  // namespace velun

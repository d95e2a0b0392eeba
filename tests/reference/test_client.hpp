#pragma once
// The client's side of both handshakes, built by hand from the codec and records, to
// drive the relay with byte vectors. It checks what the real client checks.
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/ecdh_key_util.hpp"
#include "core/crypto/public_key.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/exit_relay_client_hello_data.hpp"
#include "core/records/server_hello_data.hpp"

namespace velun::reference::testing {

class TestClient {
 public:
  TestClient();

  ClientHelloData entryHello(bool withToken = true) const;
  // Message 1: header (bit 0 set) | sealForPublicKey(relay key, hello JSON, padded).
  Bytes message1(const PublicKey& relayKey, bool withToken = true) const;
  Bytes message1For(const PublicKey& relayKey, const ClientHelloData& hello) const;

  // Message 2 opened with "a" and decoded (no checks).
  Result<ServerHelloData> openEntryServerHello(ByteView message2) const;
  // The client's entry key block: derived, then both encryption keys := "a".
  std::optional<VelunSessionKey> entryKeyFrom(const ServerHelloData& hello) const;

  ExitRelayClientHelloData exitHello(const std::string& country = "US", std::int64_t region = 1) const;
  Bytes message3(ByteView headerKey, const ExitRelayClientHelloData& hello) const;

  // The duplicate rules of the client: a message as long as message 2 is a repeat of
  // it; a second fragment ending in the same byte as the first is a repeat of that.
  static std::vector<Bytes> collectFragments(std::size_t message2Length, const std::vector<Bytes>& datagrams);
  // Opens both fragments, drops each one's last byte, joins and decodes.
  static Result<ServerHelloData> joinFragments(ByteView headerKey, const std::vector<Bytes>& fragments);
  std::optional<VelunSessionKey> exitKeyFrom(const ServerHelloData& hello) const;

  // The client's checks: the entry signature with the connector's key; the exit
  // certificate against the trusted CA and its signature.
  static bool entrySignatureValid(const ServerHelloData& hello, const PublicKey& connectorKey);
  static bool exitCertificateAndSignatureValid(const ServerHelloData& hello);

  ClientTokenData token;
  ECKeyPair entryPair;
  ECKeyPair exitPair;
  Bytes aes;
  Bytes entryRandom;
  Bytes exitRandom;
};

}  // namespace velun::reference::testing

#pragma once
// The client's hello to a relay. Written in this key order ([] when present):
//   "c" "d" ["r"] ["t"] ["a"] ["ct"] ["p"] "pa" ("t": null here without a token)
//   "tc" "u1" "u2" "v" "ed" "e" "eh" "as" "akv" "ac" "ae" "am" "o" "av"
// Byte strings are base64. "t" is always there, "pa" is always "ECDH" whatever
// publicKeyAlgorithm holds, and "ct" is the client token's own JSON text as a string.
// fromJson is for the relay side, which reads the hellos that clients send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/crypto_constant.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/json_reader.hpp"

namespace velun {

struct ClientHelloData {
  enum class DataType : int {
    UNKNOWN = 0,
    CLIENT_HELLO_FROM_CLIENT_TO_CONNECTOR = 1,
    CLIENT_HELLO_FROM_CONNECTOR_TO_SERVER = 3,
    CLIENT_HELLO_FROM_CLIENT_TO_SERVER_VIA_CONNECTOR = 5,
    CLIENT_HELLO_FROM_CLIENT_TO_SERVER_DIRECT = 7,
  };
  static std::optional<DataType> dataTypeFromRaw(std::int64_t raw);

  static constexpr std::string_view OS_CODE = "4";
  static constexpr std::string_view PUBLIC_KEY_ALGORITHM = "ECDH";

  std::optional<Bytes> aes;
  std::int64_t clientId = 0;
  DataType dataType = DataType::UNKNOWN;
  std::optional<Bytes> publicKey;
  std::optional<std::string> publicKeyAlgorithm;
  std::optional<Bytes> random;
  std::optional<Bytes> token;
  std::int64_t tempClientId = 0;
  std::int64_t udpDataPort = 0;
  std::int64_t udpHandShakePort = 0;
  std::int64_t version = 0;
  std::string os{OS_CODE};
  std::string appVersion;
  std::optional<ClientTokenData> clientToken;
  CryptoConstant::KeyExchangeAlgorithm keyExchange = CryptoConstant::KeyExchangeAlgorithm::KEY_EXCHANGE_ECDHE_SECP384R1;
  CryptoConstant::SignatureValidationAlgorithm signatureValidation =
      CryptoConstant::SignatureValidationAlgorithm::KEY_VALIDATION_RSA_2048;
  CryptoConstant::DataCipherAlgorithm cipher = CryptoConstant::DataCipherAlgorithm::CIPHER_AES_GCM_128;
  CryptoConstant::SignSignatureAlgorithm signatureSigning = CryptoConstant::SignSignatureAlgorithm::SIGNATURE_SHA256withRSA;
  CryptoConstant::MessageAuthenticationCode mac = CryptoConstant::MessageAuthenticationCode::MAC_AEAD;
  bool encryptData = false;
  bool encryptHeader = false;
  bool encryptHandshake = true;

  ClientHelloData() = default;
  // appVersion is the application version code of the shared settings; the other
  // fields not named here take the values above.
  ClientHelloData(std::optional<Bytes> aes, std::int64_t clientId, DataType dataType, std::optional<Bytes> publicKey,
                  std::optional<std::string> publicKeyAlgorithm, std::optional<Bytes> random,
                  std::optional<Bytes> token, std::int64_t tempClientId, std::int64_t udpDataPort,
                  std::int64_t udpHandShakePort, std::int64_t version, std::string appVersion = {});

  OrderedJson toJson() const;
  std::string encode() const;

  // Strict: a missing required key, a wrong type, bad base64, a "ct" that is not
  // a token's JSON text or an unlisted algorithm or data type fails.
  static Result<ClientHelloData> fromJson(const Json& json);
  static Result<ClientHelloData> decode(ByteView bytes);

  bool operator==(const ClientHelloData&) const = default;
};

}  // namespace velun

#pragma once
// A relay's answer to a client hello. The client decodes it; the reference relay
// builds and encodes it. Byte strings are base64.
//
//   "c"  certificate, DER          "ci" clientId (required)    "cc" countryCode
//   "d"  dataType (required)       "e"  extensionKey           "p"  120-byte P-384 SPKI
//   "pa" publicKeyAlgorithm        "r"  random                 "rc" replyCode (required, 0..7)
//   "s"  signature                 "a"  aesForVelunHeader      "tc" tempClientId (required)
//   "v"  version (required)        "er" exit relays, compact   "esca" enforce switching (required)
//
// "s", "a", "r" and "e" that are not valid base64 read as absent; a bad "p" or "c" fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/records/certificate.hpp"
#include "core/records/country_region_hosts_data.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/server_hello_reply_code.hpp"

namespace velun {

struct ServerHelloData {
  // The DER SubjectPublicKeyInfo of a P-384 key: a 23-byte prefix, then the 97-byte point.
  static constexpr std::size_t SPKI_PREFIX_LENGTH = 23;
  static constexpr std::size_t SPKI_LENGTH = 120;

  std::optional<Certificate> certificate;
  std::int32_t clientId = 0;
  std::optional<std::string> countryCode;
  std::int64_t dataType = 0;
  std::optional<Bytes> extensionKey;
  std::optional<Bytes> publicKey;         // the bare point, bytes 23..119 of publicKeyEncoded
  std::optional<Bytes> publicKeyEncoded;  // the whole SubjectPublicKeyInfo as sent
  std::optional<std::string> publicKeyAlgorithm;
  std::optional<Bytes> random;
  ServerHelloReplyCode replyCode = ServerHelloReplyCode::REPLY_CODE_SUCCESS;
  std::optional<Bytes> signature;
  std::optional<Bytes> aesForVelunHeader;
  std::int64_t tempClientId = 0;
  std::int32_t version = 0;
  std::vector<CountryRegionHostsData> exitRelays;
  bool enforceSwitchConnectionEveryFewMinutes = false;

  static Result<ServerHelloData> fromJson(const Json& json);
  static Result<ServerHelloData> decode(ByteView bytes);

  // Sets publicKeyEncoded and the point cut out of it; fails when shorter than SPKI_LENGTH.
  std::error_code setPublicKeyEncoded(Bytes spki);

  // The bytes a relay signs (RSA PKCS#1 v1.5, SHA-256):
  //   version (4, big-endian) | publicKeyEncoded (120) | random
  // None without publicKeyEncoded or random.
  std::optional<Bytes> signedData() const;

  // Fails only for exit relays that the compact list cannot express.
  Result<OrderedJson> toJson() const;
  Result<std::string> encode() const;

  // A readable dump for log lines.
  std::string describe() const;
};

}  // namespace velun

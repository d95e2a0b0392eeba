#pragma once
// One entry relay: its address (geoInfo), ports and protocols, RSA public key, the
// exit relays reachable through it and the client token to present.
//
// Keys, in read and write order:
//   "v" "n" "s" "ai" "id" "sh" "t" "vr" "pv" "e" "g" "up" "tp" "hp" "wssp"
//   "ue" "te" "he" "wsse" "sp" "pk" "sr" "ss" "ct"
// All 24 are written; absent values as null. "pk" is the key's bytes as lower-case
// hex. "id" is written as a string (the UTF-8 of the bytes) so that a connector
// survives its own encoding; bytes that are not UTF-8 are written as an array of
// signed byte values, which decoding accepts too, as connectors stored earlier hold.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/crypto/public_key.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/country_region_hosts_data.hpp"
#include "core/records/ip_geo_info_data.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/transfer_protocol.hpp"

namespace velun {

struct ConnectorData {
  std::optional<std::int32_t> version = 1;
  std::optional<std::string> name;
  bool selected = false;
  bool automicImport = false;
  std::optional<SignedBytes> uuid;
  bool shareable = false;
  bool velun = false;
  std::optional<std::string> provider;
  bool verified = false;
  std::optional<std::string> email;
  std::optional<IpGeoInfoData> geoInfo;
  std::map<std::string, std::string> users;  // never read or written as JSON
  std::int64_t udpPort = -1;
  std::int64_t tcpPort = -1;
  std::int64_t httpPort = -1;
  std::int64_t wssPort = -1;
  bool udpEnabled = true;
  bool tcpEnabled = false;
  bool httpEnabled = false;
  bool wssEnabled = false;
  std::optional<TransferProtocol> selectedProtocol;
  std::optional<PublicKey> publicKey;
  std::optional<std::vector<CountryRegionHostsData>> servers = std::vector<CountryRegionHostsData>{};
  std::optional<CountryRegionHostsData> selectedServer;
  std::optional<ClientTokenData> clientToken;

  static constexpr std::string_view FAILURE_LINE = "parse connector error";

  // Never fails; see ClientTokenData::fromJson. A bad "g" or "pk" therefore leaves
  // everything after it in the read order at its default.
  static ConnectorData fromJson(const Json& json);
  static ConnectorData decode(std::string_view text);

  OrderedJson toJson() const;
  std::string encode() const;

  // Field by field; locations compare without their instance ids.
  bool operator==(const ConnectorData& other) const;
};

}  // namespace velun

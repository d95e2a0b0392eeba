#pragma once
// A dispatcher proxy: the front server that takes the client's POST to the dispatcher.
//
// Binary record (lengths big-endian, strings UTF-8), carried as hexadecimal text:
//   0        1  version, must be 1
//   1        1  freeUsers   (non-zero is true)
//   2        1  payingUsers
//   3        1  dummy       (a decoy, skipped by the client)
//   4        2  n, then n bytes hostname
//   6+n      2  m, then m bytes ipv4
//   8+n+m    2  k, then k bytes cookie
//   10+n+m+k 2  j, then j bytes public key (DER PKCS#1; j = 0: no key)
// A record of another version keeps only its three flags. Bytes after the key are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/public_key.hpp"

namespace velun {

struct DispatcherProxy {
  static constexpr std::uint8_t FORMAT_VERSION = 1;
  static constexpr std::size_t FLAGS_SIZE = 4;
  static constexpr std::size_t LENGTH_SIZE = 2;
  static constexpr std::size_t MAX_FIELD_SIZE = 0xFFFF;
  // A custom proxy is tried only with a host name longer than this or an ipv4 at least
  // MIN_CUSTOM_IPV4 long.
  static constexpr std::size_t MIN_CUSTOM_HOSTNAME_EXCLUSIVE = 5;
  static constexpr std::size_t MIN_CUSTOM_IPV4 = 6;

  std::string hostname;
  std::string ipv4;
  bool freeUsers = false;
  bool payingUsers = false;
  bool dummy = false;
  std::string cookie;
  std::optional<PublicKey> publicKey;

  // Rejects a record shorter than 4 bytes or shorter than its lengths say; never reads
  // past the end.
  static Result<DispatcherProxy> decode(ByteView record);
  // Hexadecimal text of a record, as "proxyImported" and the page records hold it.
  static Result<DispatcherProxy> fromHex(std::string_view hex);

  // A version 1 record; fails when a field is longer than 65535 bytes.
  Result<Bytes> encode() const;
  Result<std::string> toHex() const;

  bool usableAsCustomProxy() const {
    return hostname.size() > MIN_CUSTOM_HOSTNAME_EXCLUSIVE || ipv4.size() >= MIN_CUSTOM_IPV4;
  }

  bool operator==(const DispatcherProxy&) const = default;
};

// A host name that can go into a URL and a header as it is: DNS labels (letters,
// digits, '-', '_', '.') or a dotted IPv4 address, at most 253 characters.
bool isSafeHostname(std::string_view hostname);
// A header value without control characters (no CR, LF or NUL can split the header).
bool isSafeHeaderValue(std::string_view value);

}  // namespace velun

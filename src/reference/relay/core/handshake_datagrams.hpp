#pragma once
// The entry relay's side of the UDP handshake datagrams.
//
// Message 1, client -> entry:
//   +--------+--------+--------------------+-------------------------------+-------------+
//   | flags0 | flags1 | RSA block (k bytes)| box = nonce(12)|ct|tag(16)    | random tail |
//   +--------+--------+--------------------+-------------------------------+-------------+
//   flags0 bit 0 set: the body is encrypted. The RSA block, k = the modulus length,
//   opens to "+-*/" 00 02 | len(box) BE16 | aes key (16); the box holds the hello JSON.
//
// Message 2, entry -> client:  flags0 (bit 0 set) | flags1 | nonce | ct | tag, under the
//   client's "a" key.
// Message 3, client -> entry:  nonce | ct | tag under the header key (no flags).
// Messages 4 and 5, entry -> client: nonce | ct | tag under the header key, each the
//   plaintext of a piece of the exit relay's server hello followed by one extra byte.
#include <array>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference {

inline constexpr std::size_t HANDSHAKE_HEADER_SIZE = 2;
inline constexpr std::uint8_t BODY_ENCRYPTED_BIT = 0x01;
inline constexpr std::size_t KEY_BLOCK_LENGTH = 24;
inline constexpr std::size_t KEY_BLOCK_BOX_LENGTH_OFFSET = 6;
inline constexpr std::size_t KEY_BLOCK_KEY_OFFSET = 8;
inline constexpr std::size_t HELLO_KEY_LENGTH = 16;
inline constexpr std::size_t GCM_OVERHEAD = 12 + 16;  // nonce and tag of the combined form

// The hello JSON of message 1.
Result<Bytes> openClientHelloDatagram(const RsaPrivateKey& key, ByteView datagram);

// Two header bytes: bit 0 of each is its flag, bit 7 clear, bits 1-6 random, and the
// two bytes never equal.
std::array<std::uint8_t, HANDSHAKE_HEADER_SIZE> makeHandshakeHeader(bool bodyEncrypted, bool secondFlag = false);

// Message 2.
Result<Bytes> sealEntryServerHello(ByteView clientKey, ByteView json);

// The combined form under a fresh nonce (messages 3, 4 and 5).
Result<Bytes> sealCombined(ByteView key, ByteView plaintext);
Result<Bytes> openCombined(ByteView key, ByteView combined);

// Messages 4 and 5, in sending order. The client drops a message as a repeat when it
// has the length of message 2, or when a second fragment ends in the same byte as the
// first, so the split and the nonces are chosen until neither can happen.
Result<std::array<Bytes, 2>> sealServerHelloFragments(ByteView key, ByteView json, std::size_t entryServerHelloLength);

}  // namespace velun::reference

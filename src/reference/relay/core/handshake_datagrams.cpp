/*
 * Builds and opens the entry relay's handshake datagrams. Message 1 is unwrapped by RSA-decrypting
 * its key block, checking the block's magic and box length, and opening the AES-GCM box with the
 * key taken from the block. Replies use two random header bytes from makeHandshakeHeader and the
 * nonce|ciphertext|tag form from sealCombined, which draws a fresh nonce per call. The server
 * hello is split into two fragments whose lengths and final bytes are chosen so that none of the
 * client's repeat checks can match them.
 */
#include "reference/relay/core/handshake_datagrams.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

std::uint8_t randomFlagByte(bool flag) {
  std::uint8_t r = 0;
  SecureRandom::fill(MutableByteView(&r, 1));
  const auto shifted = static_cast<std::uint8_t>(r >> 1);
  // Shifting right clears bit 7; true then sets bit 0, false masks with 0x7E to clear bits 0 and
  // 7. With r = 0xB5 the shift gives 0x5A, so true yields 0x5B and false 0x5A.
  return flag ? static_cast<std::uint8_t>(shifted | 0x01) : static_cast<std::uint8_t>(shifted & 0x7E);
}

// A fragment's extra byte, different from avoid when given.
std::uint8_t extraByte(std::optional<std::uint8_t> avoid) {
  std::uint8_t b = 0;
  // Redrawn until it differs from avoid; each draw succeeds with probability 255/256, and without
  // avoid the first draw is kept.
  do {
    SecureRandom::fill(MutableByteView(&b, 1));
  } while (avoid && b == *avoid);
  return b;
}

}  // namespace

Result<Bytes> openClientHelloDatagram(const RsaPrivateKey& key, ByteView datagram) {
  const std::size_t blockLength = key.modulusLength();
  // Header, one RSA block of the modulus length, and at least an empty box; with a 2048-bit key
  // that is 2 + 256 + 28 = 286 bytes.
  if (datagram.size() < HANDSHAKE_HEADER_SIZE + blockLength + GCM_OVERHEAD) return RelayErrc::datagramTooShort;
  if ((datagram[0] & BODY_ENCRYPTED_BIT) == 0) return RelayErrc::bodyNotEncrypted;
  const ByteView body = datagram.subspan(HANDSHAKE_HEADER_SIZE);
  Result<Bytes> block = key.decrypt(body.first(blockLength));
  if (!block) return block.error();
  const auto& magic = PacketDataAsymmetricKeyUtil::BLOCK_MAGIC;
  // The exact 24-byte length is what keeps the reads below in bounds: the box length occupies
  // bytes 6 and 7, and the AES key bytes 8 to 23.
  if (block->size() != KEY_BLOCK_LENGTH || !std::equal(std::begin(magic), std::end(magic), block->begin())) {
    return RelayErrc::badKeyBlock;
  }
  const std::size_t boxLength = byte_order::loadBigEndian16(
      std::span<const std::uint8_t, 2>(block->data() + KEY_BLOCK_BOX_LENGTH_OFFSET, 2));
  const ByteView rest = body.subspan(blockLength);
  // The box must hold at least nonce and tag and fit in what follows the RSA block; bytes after
  // the box are ignored.
  if (boxLength < GCM_OVERHEAD || boxLength > rest.size()) return RelayErrc::boxLengthMismatch;
  const ByteView aesKey(block->data() + KEY_BLOCK_KEY_OFFSET, HELLO_KEY_LENGTH);
  return DataSymmetricKeyUtil::open(aesKey, rest.first(boxLength));
}

std::array<std::uint8_t, HANDSHAKE_HEADER_SIZE> makeHandshakeHeader(bool bodyEncrypted, bool secondFlag) {
  std::array<std::uint8_t, HANDSHAKE_HEADER_SIZE> header{randomFlagByte(bodyEncrypted), 0};
  // When the two flags differ, bit 0 already tells the bytes apart and one draw suffices; equal
  // flags may need redraws.
  do {
    header[1] = randomFlagByte(secondFlag);
  } while (header[1] == header[0]);
  return header;
}

Result<Bytes> sealCombined(ByteView key, ByteView plaintext) {
  return DataSymmetricKeyUtil::seal(key, plaintext, SecureRandom::randomBytes(DataSymmetricKeyUtil::GCM_NONCE_LENGTH));
}

Result<Bytes> openCombined(ByteView key, ByteView combined) {
  // Shorter input cannot hold a nonce and tag, so it is refused before the open.
  if (combined.size() < GCM_OVERHEAD) return CryptoErrc::packetTooShort;
  return DataSymmetricKeyUtil::open(key, combined);
}

Result<Bytes> sealEntryServerHello(ByteView clientKey, ByteView json) {
  Result<Bytes> box = sealCombined(clientKey, json);
  if (!box) return box.error();
  const auto header = makeHandshakeHeader(true);
  Bytes message(header.begin(), header.end());
  message.insert(message.end(), box->begin(), box->end());
  return message;
}

Result<std::array<Bytes, 2>> sealServerHelloFragments(ByteView key, ByteView json, std::size_t entryServerHelloLength) {
  // A fragment's length is its piece + 1 + GCM_OVERHEAD: move the split off any piece
  // length that would make a fragment as long as message 2.
  const std::size_t half = json.size() / 2;
  // at is the first piece's length; each fragment's sealed length is piece + 1 + 28. With a
  // 100-byte hello and a 79-byte message 2, split 50 makes both fragments 79 and collides, while
  // 49 gives 78 and 80 and is taken.
  const auto collides = [&](std::size_t at) {
    const auto length = [](std::size_t piece) { return piece + 1 + GCM_OVERHEAD; };
    return length(at) == entryServerHelloLength || length(json.size() - at) == entryServerHelloLength;
  };
  std::size_t split = half;  // kept when no split avoids it, which only a hello of one byte can meet
  // The search moves outward from the middle, trying the lower split first at each distance; the
  // bound lets the upper side reach json.size() for odd sizes.
  for (std::size_t distance = 0; distance <= half + 1; ++distance) {
    if (half >= distance && !collides(half - distance)) {
      split = half - distance;
      break;
    }
    if (half + distance <= json.size() && !collides(half + distance)) {
      split = half + distance;
      break;
    }
  }

  Bytes first(json.begin(), json.begin() + static_cast<std::ptrdiff_t>(split));
  Bytes second(json.begin() + static_cast<std::ptrdiff_t>(split), json.end());
  first.push_back(extraByte(std::nullopt));
  // The second plaintext's extra byte differs from the first's, so the two plaintexts never end
  // alike.
  second.push_back(extraByte(first.back()));

  Result<Bytes> sealedFirst = sealCombined(key, first);
  if (!sealedFirst) return sealedFirst.error();
  // The client takes a second fragment that ends like the first for a repeat of it.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Only the second fragment is resealed; each attempt draws a new nonce, so the tag and with it
    // the last byte change. Each try matches with about 1/256 chance, and 64 misses end in
    // sealFailed.
    Result<Bytes> sealedSecond = sealCombined(key, second);
    if (!sealedSecond) return sealedSecond.error();
    if (sealedSecond->back() != sealedFirst->back()) {
      return std::array<Bytes, 2>{std::move(*sealedFirst), std::move(*sealedSecond)};
    }
  }
  return CryptoErrc::sealFailed;
}

}  // namespace velun::reference

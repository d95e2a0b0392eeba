/*
 * Each function builds the AES-GCM state from raw key bytes for a single call, then hands the work
 * to the shared packet code or to AesGcm, copying the input into a new buffer where the operation
 * runs in place.
 */
#include "core/crypto/data_symmetric_key_util.hpp"

#include <algorithm>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/packet_codec.hpp"

namespace velun {

Result<Bytes> DataSymmetricKeyUtil::encryptPacket(std::optional<ByteView> headerKey, std::optional<ByteView> bodyKey,
                                                  VelunPacketData& packet, const std::vector<Bytes>& items) {
  // The packet's data must already hold a full header, since its first 32 bytes are passed to the
  // sealer.
  if (!packet.data || packet.data->size() < VelunPacketData::HEADSIZE) return CryptoErrc::packetTooShort;
  Result<PacketSealer> sealer = PacketSealer::create(headerKey, bodyKey);
  if (!sealer) return sealer.error();
  std::vector<ByteView> views(items.begin(), items.end());
  const std::optional<std::size_t> length = sealer->sealedLength(views);
  // sealedLength gives no value in two cases, told apart here: too many items, otherwise a total
  // that is too long.
  if (!length) return items.size() > PacketSealer::MAX_ITEMS ? CryptoErrc::tooManyItems : CryptoErrc::packetTooLong;
  Bytes out(*length);
  std::span<std::uint8_t, 32> header(packet.data->data(), 32);
  Result<std::size_t> written = sealer->seal(header, views, out);
  if (!written) return written.error();
  return out;
}

Result<VelunPacketData> DataSymmetricKeyUtil::decryptPacket(ByteView key, ByteView packet) {
  Result<AesGcm> gcm = AesGcm::create(key);
  if (!gcm) return gcm.error();
  // A private copy, because openBodyInPlace overwrites the buffer it is given; the caller's packet
  // is left untouched.
  Bytes bytes(packet.begin(), packet.end());
  Result<std::size_t> length = openBodyInPlace(*gcm, bytes);
  if (!length) return length.error();
  // Drops the bytes past the opened length returned by openBodyInPlace.
  bytes.resize(*length);
  return VelunPacketData::received(std::move(bytes));
}

Result<Bytes> DataSymmetricKeyUtil::decryptHeader(ByteView key, ByteView packet) {
  Result<AesGcm> gcm = AesGcm::create(key);
  if (!gcm) return gcm.error();
  Bytes bytes(packet.begin(), packet.end());
  if (const auto ec = openHeaderInPlace(*gcm, bytes)) return ec;
  return bytes;
}

Result<Bytes> DataSymmetricKeyUtil::seal(ByteView key, ByteView plaintext, ByteView nonce) {
  if (nonce.size() != GCM_NONCE_LENGTH) return CryptoErrc::invalidNonceLength;
  Result<AesGcm> gcm = AesGcm::create(key);
  if (!gcm) return gcm.error();
  // Layout nonce | ciphertext | tag: a 10-byte plaintext gives 12 + 10 + 16 = 38 bytes.
  Bytes out(GCM_NONCE_LENGTH + plaintext.size() + AesGcm::TAG_LENGTH);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  if (const auto ec = gcm->seal(nonce, plaintext, MutableByteView(out).subspan(GCM_NONCE_LENGTH))) return ec;
  return out;
}

Result<Bytes> DataSymmetricKeyUtil::open(ByteView key, ByteView combined) {
  // At least 28 bytes are needed; exactly 28 opens to an empty plaintext.
  if (combined.size() < GCM_NONCE_LENGTH + AesGcm::TAG_LENGTH) return CryptoErrc::packetTooShort;
  Result<AesGcm> gcm = AesGcm::create(key);
  if (!gcm) return gcm.error();
  Bytes out(combined.size() - GCM_NONCE_LENGTH - AesGcm::TAG_LENGTH);
  if (const auto ec = gcm->open(combined.first(GCM_NONCE_LENGTH), combined.subspan(GCM_NONCE_LENGTH), out)) return ec;
  return out;
}

}  // namespace velun

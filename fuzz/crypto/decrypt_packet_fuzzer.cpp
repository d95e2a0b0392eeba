// Received bodies opened under the exit relay's key, then split into items. The input
// is tried as it stands (almost always refused) and sealed as a body under the key, so
// that the item parsing behind a successful open is reached as well.
#include <algorithm>

#include "core/crypto/data_symmetric_key_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velun::Bytes key(16, 0x24);
  const velun::ByteView input(data, size);
  const auto raw = velun::DataSymmetricKeyUtil::decryptPacket(key, input);
  if (raw.ok()) (void)raw->getPayloadPackets();

  if (size < 32) return 0;
  velun::Bytes nonce(input.begin() + 8, input.begin() + 12);
  nonce.resize(12, 0);
  const auto sealed = velun::DataSymmetricKeyUtil::seal(key, input.subspan(32), nonce);
  if (!sealed.ok()) __builtin_trap();
  velun::Bytes wire(input.begin(), input.begin() + 32);
  wire.insert(wire.end(), sealed->begin() + 12, sealed->end());
  const auto opened = velun::DataSymmetricKeyUtil::decryptPacket(key, wire);
  if (!opened.ok() || opened->data->size() != size) __builtin_trap();
  if (!std::equal(input.begin() + 32, input.end(), opened->data->begin() + 32)) __builtin_trap();
  (void)opened->getPayloadPackets();
  return 0;
}

// Received datagrams whose sealed header is opened.
#include "core/crypto/data_symmetric_key_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One key serves every input of the process.
  static const velun::Bytes key(16, 0x42);
  const auto header = velun::DataSymmetricKeyUtil::decryptHeader(key, velun::ByteView(data, size));
  // A header that opens must come back the same length as the datagram.
  if (header.ok() && header->size() != size) __builtin_trap();
  return 0;
}

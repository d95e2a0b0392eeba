// Unmasking of received headers, and masking of arbitrary outbound packets.
#include "core/crypto/obfuscator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velun::Obfuscator obfuscator = *velun::Obfuscator::create(velun::Bytes(270, 0x5A));
  const velun::ByteView packet(data, size);
  const auto plain = obfuscator.deobfuscateHeader(packet);
  // Unmasking must keep the packet length.
  if (plain.ok() && plain->size() != size) __builtin_trap();
  const auto masked = obfuscator.obfuscateHeader(packet);
  if (masked.ok()) {
    const auto back = obfuscator.deobfuscateHeader(*masked);
    // Masking and then unmasking must restore the first 16 bytes of the input.
    if (!back.ok() || !std::equal(back->begin(), back->begin() + 16, data)) __builtin_trap();
  }
  return 0;
}

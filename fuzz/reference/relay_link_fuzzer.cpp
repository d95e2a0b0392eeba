// Link frames into both relay roles, and the frame codec's round trip.
#include <cstdint>

#include "core/records/log_line.hpp"
#include "fuzz_relay_keys.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/exit_relay.hpp"
#include "reference/relay/core/relay_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun;
  using namespace velun::reference;
  setLogLinesMuted(true);
  const ByteView bytes(data, size);
  if (Result<LinkFrame> frame = decodeLinkFrame(bytes)) {
    const Result<Bytes> again = encodeLinkFrame(*frame);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) __builtin_trap();
  }

  const auto& keys = fuzzing::relayKeys();
  ExitConfig exitConfig;
  exitConfig.checkLocation = false;
  ExitRelay exit(ExitIdentity{keys.key, keys.certificate, std::nullopt}, exitConfig);
  EntryRelay entry(keys.key, EntryConfig{});
  const RelayTime now{};
  for (const ExitOutput& reply : exit.onLinkFrame(now, 0, bytes)) {
    if (!decodeLinkFrame(reply.frame)) __builtin_trap();  // the exit only sends frames it can read
    entry.onLinkFrame(now, reply.frame);
  }
  exit.onLinkFrame(now, 0, bytes);  // the same again: a repeat
  entry.onLinkFrame(now, bytes);
  exit.onTimer(now + std::chrono::hours(1));
  if (exit.sessionCount() != 0) __builtin_trap();
  return 0;
}

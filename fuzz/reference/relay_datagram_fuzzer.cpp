// Datagrams from clients into the entry relay. The first input byte picks the path:
// even: the bytes as they come; odd: the rest sealed for the relay's key (as message 1
// is), so the hello decoding and checks behind the RSA step are reached. Each input
// may carry a second datagram for the session the first one opened.
#include <cstdint>

#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/records/log_line.hpp"
#include "fuzz_relay_keys.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/handshake_datagrams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velun;
  using namespace velun::reference;
  setLogLinesMuted(true);
  if (size < 3) return 0;
  const auto& keys = fuzzing::relayKeys();
  static const PublicKey relayKey(keys.key.publicKeyDer());

  // Two datagrams: byte 1 says where the first one ends.
  const ByteView input(data + 2, size - 2);
  const std::size_t cut = std::min<std::size_t>(input.size(), std::size_t{data[1]} * 8);
  Bytes first(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
  const ByteView second = input.subspan(cut);
  if ((data[0] & 1) != 0) {
    Result<Bytes> body = PacketDataAsymmetricKeyUtil::sealForPublicKey(relayKey, first, (data[0] & 2) != 0);
    if (!body) return 0;
    const auto header = makeHandshakeHeader(true);
    first.assign(header.begin(), header.end());
    first.insert(first.end(), body->begin(), body->end());
  }

  EntryConfig config;
  config.maxSessions = 4;
  EntryRelay entry(keys.key, config);
  const UdpPeer peer{"127.0.0.1", 1};
  const RelayTime now{};
  entry.onDatagram(now, peer, first);
  entry.onDatagram(now, peer, second);
  entry.onDatagram(now, UdpPeer{"127.0.0.1", 2}, second);
  entry.onTimer(now + std::chrono::hours(1));
  if (entry.sessionCount() != 0) __builtin_trap();  // every session has a bounded lifetime
  return 0;
}

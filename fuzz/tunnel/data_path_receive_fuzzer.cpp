// The tunnel's real receive path: DataPath::openUdp and openWebSocket, as velund runs
// them on every datagram and WebSocket message from the entry relay. The first byte
// picks the header protection (sealed or masked) and the transport. The rest is given
// as it stands (almost always refused at the first key) and, to reach what lies behind
// the keys, also sealed the way the relays seal a reply: header fields from the input,
// body under the exit key, header under the entry key or masked. Each sealed reply is
// offered twice; the second copy must never reach the TUN.
#include <algorithm>
#include <cstdint>

#include "core/crypto/byte_order.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "tunnel/provider/data_path.hpp"

namespace {

using velun::Bytes;
using velun::ByteView;
using velun::DataSymmetricKeyUtil;
using velun::VelunSessionKey;
using velun::tunnel::DataPath;

const Bytes kEntryKey(16, 0x11);
const Bytes kExitReadKey(16, 0x42);
const Bytes kRelayKey(270, 0x77);

DataPath makePath(bool obfuscate) {
  velun::tunnel::DataPathConfig config;
  config.velunSessionKey1 = VelunSessionKey(std::nullopt, std::nullopt, kEntryKey, kEntryKey, std::nullopt, std::nullopt);
  config.velunSessionKey2 =
      VelunSessionKey(std::nullopt, std::nullopt, Bytes(16, 0x41), kExitReadKey, std::nullopt, std::nullopt);
  config.clientId = 7;
  config.obfuscateVelunPacketHeader = obfuscate;
  if (obfuscate) config.obfuscator = velun::Obfuscator::create(kRelayKey);
  config.wallClock = [] { return 1'700'000'000.0; };
  config.counter = std::make_shared<velun::AtomicInteger>(0);
  return *DataPath::create(std::move(config));
}

// A reply as the relays seal it, with header fields and body from the input.
std::optional<Bytes> sealReply(ByteView input, bool obfuscate, bool webSocket) {
  constexpr std::size_t HEAD = velun::packet_layout::HEADSIZE;
  Bytes header(HEAD, 0);
  std::copy_n(input.begin(), std::min(input.size(), HEAD), header.begin());
  const ByteView body = input.size() > HEAD ? input.subspan(HEAD) : ByteView();
  Bytes nonce(header.begin() + 8, header.begin() + 12);
  nonce.resize(12, 0);
  auto sealed = DataSymmetricKeyUtil::seal(kExitReadKey, body, nonce);
  if (!sealed) __builtin_trap();
  Bytes wire = header;
  wire.insert(wire.end(), sealed->begin() + 12, sealed->end());
  if (webSocket) return wire;
  if (obfuscate) {
    auto masked = velun::Obfuscator::create(kRelayKey)->obfuscateHeader(wire);
    if (!masked) return std::nullopt;  // too short to mask
    return std::move(*masked);
  }
  const Bytes headerNonce(wire.begin() + HEAD, wire.begin() + HEAD + 12);
  auto sealedHeader = DataSymmetricKeyUtil::seal(kEntryKey, ByteView(header).first(16), headerNonce);
  if (!sealedHeader) __builtin_trap();
  std::copy(sealedHeader->begin() + 12, sealedHeader->end(), wire.begin());
  return wire;
}

DataPath::Received open(DataPath& path, bool webSocket, Bytes& bytes) {
  return webSocket ? path.openWebSocket(bytes) : path.openUdp(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool obfuscate = (data[0] & 1) != 0;
  const bool webSocket = (data[0] & 2) != 0;
  const ByteView input(data + 1, size - 1);
  DataPath path = makePath(obfuscate);

  Bytes raw(input.begin(), input.end());
  const DataPath::Received refused = open(path, webSocket, raw);
  for (const ByteView packet : refused.packets) {
    if (packet.data() < raw.data() || packet.data() + packet.size() > raw.data() + raw.size()) __builtin_trap();
  }

  const std::optional<Bytes> reply = sealReply(input, obfuscate, webSocket);
  if (!reply) return 0;
  Bytes first = *reply;
  const DataPath::Received delivered = open(path, webSocket, first);
  for (const ByteView packet : delivered.packets) {
    if (packet.data() < first.data() || packet.data() + packet.size() > first.data() + first.size()) __builtin_trap();
  }
  Bytes again = *reply;
  const DataPath::Received replayed = open(path, webSocket, again);
  if (!replayed.packets.empty() || (delivered.authentic && replayed.authentic)) __builtin_trap();
  return 0;
}

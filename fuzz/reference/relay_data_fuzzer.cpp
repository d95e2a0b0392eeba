// The relays' data phase with one established client (made once per process with a
// real handshake). The first input byte picks what the rest becomes:
//   0  a dataToExit frame's payload for the client
//   1  items of a client packet of any type, sealed as the client seals them
//   2  an IPv4 packet from the exit's tunnel to the client: the client must get it back intact
//   3  a dataToClient frame's payload for the client
//   4  a datagram from the client's address
//   5  a statistics report: what decodes must encode to the same records
#include <cstdint>
#include <optional>

#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/packet_codec.hpp"
#include "core/records/log_line.hpp"
#include "fuzz_relay_keys.hpp"
#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/exit_relay.hpp"
#include "reference/relay/core/relay_link.hpp"
#include "reference/relay/core/stats_report.hpp"
#include "test_client.hpp"

namespace {

using namespace velun;
using namespace velun::reference;

constexpr std::uint8_t CLIENT_ADDRESS[4] = {100, 64, 0, 2};

class DiscardingTunnel final : public ExitTunnel {
 public:
  bool writePacket(ByteView) override { return true; }
};

struct World {
  World() : entry(fuzzing::relayKeys().key, EntryConfig{}), exit(identity(), exitConfig()) { exit.setTunnel(&tunnel); }

  static ExitIdentity identity() {
    return ExitIdentity{fuzzing::relayKeys().key, fuzzing::relayKeys().certificate, std::nullopt};
  }
  static ExitConfig exitConfig() {
    ExitConfig config;
    config.checkLocation = false;
    config.scrambleEvery = 3;
    return config;
  }

  // Link frames to the other role until only client-bound actions are left.
  std::vector<Bytes> pump(EntryActions actions) {
    std::vector<Bytes> toClient;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (auto* frame = std::get_if<SendLinkFrame>(&actions[i])) {
        for (ExitOutput& reply : exit.onLinkFrame(now, 0, frame->frame)) {
          EntryActions more = entry.onLinkFrame(now, reply.frame);
          actions.insert(actions.end(), more.begin(), more.end());
        }
      } else if (auto* datagram = std::get_if<SendDatagram>(&actions[i]); datagram && datagram->to == peer) {
        toClient.push_back(datagram->bytes);
      }
    }
    return toClient;
  }

  bool establish() {
    client.emplace();
    const PublicKey relayKey(fuzzing::relayKeys().key.publicKeyDer());
    const std::vector<Bytes> message2 = pump(entry.onDatagram(now, peer, client->message1(relayKey)));
    if (message2.empty()) return false;
    const Result<ServerHelloData> hello = client->openEntryServerHello(message2[0]);
    if (!hello) return false;
    entryKey = client->entryKeyFrom(*hello);
    if (!entryKey) return false;
    const Bytes& headerKey = entryKey->clientWriteEncryptionKey;
    const std::vector<Bytes> after = pump(entry.onDatagram(now, peer, client->message3(headerKey, client->exitHello())));
    const Result<ServerHelloData> exitHello =
        testing::TestClient::joinFragments(headerKey, testing::TestClient::collectFragments(message2[0].size(), after));
    if (!exitHello) return false;
    exitKey = client->exitKeyFrom(*exitHello);
    clientId = exitHello->clientId;
    linkId = entry.records().handshakes.back().linkSessionId;
    return exitKey.has_value();
  }

  // A packet from the client's inner address, which the exit then routes to it.
  void announce() {
    Bytes packet(40, 0);
    packet[0] = 0x45;
    std::copy(std::begin(CLIENT_ADDRESS), std::end(CLIENT_ADDRESS), packet.begin() + 12);
    pump(entry.onDatagram(now, peer, clientPacket(PacketType::data, {packet})));
  }

  Bytes clientPacket(PacketType type, const std::vector<Bytes>& items) {
    VelunPacketData packet = VelunPacketData::outbound(type);
    packet.setClientId(clientId);
    packet.setHeaderFlag();
    Result<Bytes> sealed = DataSymmetricKeyUtil::encryptPacket(entryKey->clientWriteEncryptionKey,
                                                               exitKey->clientWriteEncryptionKey, packet, items);
    return sealed ? *sealed : Bytes{};
  }

  Bytes frame(LinkFrameType type, ByteView payload) {
    Result<Bytes> bytes = encodeLinkFrame({type, linkId, clientId, Bytes(payload.begin(), payload.end())});
    return bytes ? *bytes : Bytes{};
  }

  DiscardingTunnel tunnel;
  EntryRelay entry;
  ExitRelay exit;
  std::optional<testing::TestClient> client;
  UdpPeer peer{"127.0.0.1", 1};
  std::optional<VelunSessionKey> entryKey;
  std::optional<VelunSessionKey> exitKey;
  std::int32_t clientId = 0;
  std::uint32_t linkId = 0;
  RelayTime now{};
};

// The tunnel packet goes to the client and opens there as exactly that packet.
void roundTripFromTunnel(World& world, Bytes packet) {
  if (packet.size() < 20) return;
  packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x0F));
  std::copy(std::begin(CLIENT_ADDRESS), std::end(CLIENT_ADDRESS), packet.begin() + 16);
  world.announce();
  std::optional<ExitOutput> output = world.exit.onTunnelPacket(world.now, packet);
  if (!output) {
    if (packet.size() <= 32767 - 32 - 16 - 4) __builtin_trap();  // it fits a tunnel packet
    return;
  }
  std::vector<Bytes> datagrams = world.pump(world.entry.onLinkFrame(world.now, output->frame));
  if (datagrams.size() != 1) __builtin_trap();
  Bytes& datagram = datagrams[0];
  AesGcm headerKey = AesGcm::create(world.entryKey->serverWriteEncryptionKey).value();
  AesGcm bodyKey = AesGcm::create(world.exitKey->serverWriteEncryptionKey).value();
  if (openHeaderInPlace(headerKey, datagram)) __builtin_trap();
  if (packet_layout::isScrambled(datagram)) packet_layout::unscramble(datagram);
  const Result<std::size_t> length = openBodyInPlace(bodyKey, datagram);
  if (!length) __builtin_trap();
  const PayloadItems items = packet_layout::payloadItems(ByteView(datagram).first(*length));
  if (items.count != 1 || !std::equal(items.items[0].begin(), items.items[0].end(), packet.begin(), packet.end())) {
    __builtin_trap();
  }
}

void roundTripStats(ByteView input) {
  const Result<StatsReport> report = decodeStatsReport(input);
  if (!report) return;
  for (const PacketStatsData* record : {&report->interval, &report->total}) {
    const Result<PacketStatsData> again = decodeStatsRecord(asBytes(record->encode()));
    if (!again || *again != *record) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setLogLinesMuted(true);
  if (size < 1) return 0;
  static World world;
  if (world.entry.sessionCount() == 0 && !world.establish()) __builtin_trap();
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: world.exit.onLinkFrame(world.now, 0, world.frame(LinkFrameType::dataToExit, input)); break;
    case 1: {
      if (input.empty()) break;
      // The first byte picks the type and the item count; the rest is cut into items.
      const auto type = static_cast<PacketType>(input[0] % 7);
      const std::size_t count = 1 + (input[0] >> 5);
      std::vector<Bytes> items;
      const ByteView rest = input.subspan(1);
      const std::size_t step = rest.size() / count;
      for (std::size_t i = 0; i < count; ++i) {
        const ByteView item = i + 1 == count ? rest.subspan(i * step) : rest.subspan(i * step, step);
        items.emplace_back(item.begin(), item.end());
      }
      world.pump(world.entry.onDatagram(world.now, world.peer, world.clientPacket(type, items)));
      break;
    }
    case 2: roundTripFromTunnel(world, Bytes(input.begin(), input.end())); break;
    case 3: world.pump(world.entry.onLinkFrame(world.now, world.frame(LinkFrameType::dataToClient, input))); break;
    case 4: world.pump(world.entry.onDatagram(world.now, world.peer, input)); break;
    case 5: roundTripStats(input); break;
  }
  return 0;
}

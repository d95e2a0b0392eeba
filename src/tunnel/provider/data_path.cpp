#include "tunnel/provider/data_path.hpp"

#include <cmath>
#include <limits>

#include "core/base/log.hpp"
#include "core/crypto/byte_helper.hpp"
#include "core/crypto/byte_order.hpp"
#include "core/crypto/crypto_error.hpp"
#include "core/crypto/secure_random.hpp"

namespace velun::tunnel {
namespace {

using namespace packet_layout;

constexpr std::size_t kStopSignalMinimum = 128;
constexpr std::int64_t kStopSignalSpread = 64;

std::optional<ByteView> entryKey(const DataPathConfig& config) {
  if (config.obfuscateVelunPacketHeader) return std::nullopt;
  return ByteView(config.velunSessionKey1.clientWriteEncryptionKey);
}

// The relay's clock may differ from ours: keep the ping inside 32 bits.
std::int32_t pingMilliseconds(double now, double stamp) {
  // Example: now 100.5 s and stamp 100.2 s give 300 ms. A stamp ahead of our clock gives a
  // negative value, and a value far outside the 32-bit range is clamped to it.
  const double ms = (now - stamp) * 1000.0;
  if (std::isnan(ms)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(ms, kMin, kMax));
}

double systemSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<DataPath> DataPath::create(DataPathConfig config) {
  const auto& key1 = config.velunSessionKey1;
  const auto& key2 = config.velunSessionKey2;
  const std::optional<ByteView> entry = entryKey(config);
  auto udp = PacketSealer::create(entry, ByteView(key2.clientWriteEncryptionKey));
  auto webSocket = PacketSealer::create(std::nullopt, ByteView(key2.clientWriteEncryptionKey));
  auto stats = PacketSealer::create(entry, entry);
  auto stop = PacketSealer::create(entry, std::nullopt);
  auto entryOpener = AesGcm::create(key1.serverWriteEncryptionKey);
  auto exitOpener = AesGcm::create(key2.serverWriteEncryptionKey);
  // Returns the first error among the six; the loop relies on a successful Result reporting an
  // empty error code.
  for (const std::error_code ec : {udp.error(), webSocket.error(), stats.error(), stop.error(), entryOpener.error(),
                                   exitOpener.error()}) {
    if (ec) return ec;
  }
  // Without an injected clock, pings are measured against the system wall clock in seconds.
  if (!config.wallClock) config.wallClock = systemSeconds;
  return DataPath(std::move(config), std::move(*udp), std::move(*webSocket), std::move(*stats), std::move(*stop),
                  std::move(*entryOpener), std::move(*exitOpener));
}

DataPath::DataPath(DataPathConfig config, PacketSealer udpSealer, PacketSealer webSocketSealer,
                   PacketSealer statsSealer, PacketSealer stopSealer, AesGcm entryOpener, AesGcm exitOpener)
    : config_(std::move(config)),
      udpSealer_(std::move(udpSealer)),
      webSocketSealer_(std::move(webSocketSealer)),
      statsSealer_(std::move(statsSealer)),
      stopSealer_(std::move(stopSealer)),
      entryOpener_(std::move(entryOpener)),
      exitOpener_(std::move(exitOpener)),
      stats_(config_.clock),
      headerFailures_(config_.clock),
      bodyFailures_(config_.clock),
      replays_(config_.clock) {}

// An injected counter replaces the process-wide packetIdCounter as the source of packet numbers.
AtomicInteger& DataPath::counter() { return config_.counter ? *config_.counter : packetIdCounter(); }

void DataPath::noteSealFailure(std::error_code error) {
  // Counter exhaustion is logged once and afterwards only flagged; every other error is logged
  // each time it happens.
  if (error == CryptoErrc::packetCounterExhausted) {
    if (!counterExhausted_) log::system("encryption error: ", error.message());
    counterExhausted_ = true;
    return;
  }
  log::out("encryption error: ", error.message());
}

std::array<std::uint8_t, 32> DataPath::header(PacketType type) const {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x11;  // version 1, header flag
  bytes[TYPE_OFFSET] = packetTypeByte(type);
  byte_order::storeLittleEndian32(std::span<std::uint8_t, 4>(bytes.data() + CLIENT_ID_OFFSET, 4),
                                  static_cast<std::uint32_t>(config_.clientId));
  return bytes;
}

std::optional<std::size_t> DataPath::seal(PacketSealer& sealer, bool obfuscate, MutableByteView buffer,
                                          std::size_t length) {
  // Drops packets shorter than MIN_IP_PACKET and buffers with no room for the header area in front
  // of the payload.
  if (length < MIN_IP_PACKET || buffer.size() < PAYLOAD_OFFSET + length) return std::nullopt;
  auto head = header(PacketType::data);
  const ByteView items[] = {ByteView(buffer.data() + PAYLOAD_OFFSET, length)};
  // Seals into the same buffer and returns the sealed length.
  const Result<std::size_t> sealed = sealer.seal(head, items, buffer, counter());
  if (!sealed) {
    noteSealFailure(sealed.error());
    return std::nullopt;
  }
  if (obfuscate) {
    if (!config_.obfuscator || config_.obfuscator->obfuscateHeaderInPlace(buffer.first(*sealed))) return std::nullopt;
  }
  return *sealed;
}

std::optional<std::size_t> DataPath::sealForUdp(MutableByteView buffer, std::size_t length) {
  return seal(udpSealer_, config_.obfuscateVelunPacketHeader, buffer, length);
}

std::optional<std::size_t> DataPath::sealForWebSocket(MutableByteView buffer, std::size_t length) {
  return seal(webSocketSealer_, false, buffer, length);
}

DataPath::Received DataPath::openUdp(MutableByteView datagram) {
  Received received;
  if (!config_.obfuscateVelunPacketHeader) {
    // A datagram too short to hold a sealed header is dropped without logging.
    if (datagram.size() < MIN_SEALED_DATAGRAM) return received;
    if (const std::error_code ec = openHeaderInPlace(entryOpener_, datagram)) {
      // admit() rate-limits logging; it yields text to append only when a line may be written.
      if (const auto more = headerFailures_.admit()) log::system("decryption error: ", ec.message() + *more);
      return received;
    }
  } else if (!config_.obfuscator || config_.obfuscator->deobfuscateHeaderInPlace(datagram)) {
    return received;
  }

  // The header step: count the datagram, undo the relay's scrambling, report when due.
  stats_.record(*inboundPacketNumber(datagram), *inboundTotalLength(datagram));
  if (isScrambled(datagram)) unscramble(datagram);
  if (stats_.reportDue()) received.statsDatagram = statsReport();

  const Received opened = dispatch(datagram);
  received.packets = opened.packets;
  received.authentic = opened.authentic;
  received.timeStamp = opened.timeStamp;
  return received;
}

// WebSocket messages have no entry layer and go straight to the body step.
DataPath::Received DataPath::openWebSocket(MutableByteView message) { return dispatch(message); }

DataPath::Received DataPath::dispatch(MutableByteView packet) {
  Received received;
  const Result<std::size_t> length = openBodyInPlace(exitOpener_, packet);
  if (!length) {
    if (const auto more = bodyFailures_.admit()) log::out("encryption error: ", length.error().message() + *more);
    return received;
  }
  // Only a number the key vouches for may move the window; a replay goes no further.
  const std::optional<std::int32_t> number = inboundPacketNumber(packet);
  // The number is read only after the body opened, so only authenticated numbers move the replay
  // window.
  if (!number || !replay_.accept(static_cast<std::uint32_t>(*number))) {
    if (const auto more = replays_.admit()) log::out("dropped a repeated or too old packet", *more);
    return received;
  }
  const ByteView opened = packet.first(*length);
  received.authentic = true;
  switch (typeOf(opened)) {
    case PacketType::data: received.packets = payloadItems(opened); break;
    case PacketType::ping: {
      // timeStamp is set for any ping, even one whose payload does not hold a single readable
      // stamp.
      received.timeStamp = true;
      const PayloadItems items = payloadItems(opened);
      if (items.count != 1) break;
      // The single item is the relay's wall-clock time in seconds, compared here with
      // config_.wallClock.
      const std::optional<double> stamp = ByteHelper::convertToDouble(items.items[0]);
      if (stamp) stats_.ping = pingMilliseconds(config_.wallClock(), *stamp);
      break;
    }
    default: break;
  }
  return received;
}

std::optional<Bytes> DataPath::sealControl(PacketSealer& sealer, PacketType type, std::span<const ByteView> items) {
  // The output is sized exactly for the items; no length means the items cannot be sealed.
  const std::optional<std::size_t> length = sealer.sealedLength(items);
  if (!length) return std::nullopt;
  Bytes out(*length);
  auto head = header(type);
  const Result<std::size_t> sealed = sealer.seal(head, items, out, counter());
  if (!sealed) {
    noteSealFailure(sealed.error());
    return std::nullopt;
  }
  if (config_.obfuscateVelunPacketHeader) {
    if (!config_.obfuscator || config_.obfuscator->obfuscateHeaderInPlace(out)) return std::nullopt;
  }
  return out;
}

std::optional<Bytes> DataPath::statsReport() {
  const std::vector<std::string> records = stats_.report();
  // An empty report produces no datagram.
  if (records.empty()) return std::nullopt;
  std::vector<ByteView> items;
  for (const std::string& record : records) items.push_back(asBytes(record));
  return sealControl(statsSealer_, PacketType::stats, items);
}

std::optional<Bytes> DataPath::stopSignal() try {
  // The length is 128 plus a random amount, so the signal's size varies, and the filler itself is
  // random.
  const auto length = static_cast<std::size_t>(kStopSignalMinimum) +
                      static_cast<std::size_t>(SecureRandom::generateRandomInt(kStopSignalSpread));
  const Bytes filler = SecureRandom::randomBytes(length);
  const ByteView items[] = {filler};
  return sealControl(stopSealer_, PacketType::dummy, items);
} catch (const RandomnessFailure&) {
  return std::nullopt;  // no filler, no signal: the relay finds out by the silence
}

}  // namespace velun::tunnel

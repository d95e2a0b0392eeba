/*
 * Reads fields of a tunnel packet at fixed header offsets, splits a decrypted body into
 * length-prefixed items, and reverses or applies the relay's body scrambling. The packet_layout
 * functions take views and give nullopt, noType or an empty result when the input is too short.
 * VelunPacketData holds an optional byte buffer and forwards to those functions. Its setters do
 * nothing when the buffer is absent or shorter than the 32-byte header. getPayloadPackets parses
 * the body as it stands, so a scrambled body has to go through unscramblePayload first.
 */
#include "core/crypto/velun_packet_data.hpp"

#include <cstdio>

#include "core/crypto/byte_order.hpp"

namespace velun {
namespace packet_layout {

PacketType typeOf(ByteView packet) {
  if (packet.size() < HEADSIZE) return PacketType::noType;
  return packetTypeFromByte(packet[TYPE_OFFSET]);
}

std::optional<std::int32_t> inboundPacketNumber(ByteView packet) {
  // The packet number spans bytes 8 to 11, so anything under 12 bytes has none.
  if (packet.size() < PACKET_NUMBER_OFFSET + 4) return std::nullopt;
  return static_cast<std::int32_t>(byte_order::loadBigEndian32(packet.subspan(PACKET_NUMBER_OFFSET).first<4>()));
}

std::optional<std::int16_t> inboundTotalLength(ByteView packet) {
  if (packet.size() < LENGTH_OFFSET + 2) return std::nullopt;
  return static_cast<std::int16_t>(byte_order::loadBigEndian16(packet.subspan(LENGTH_OFFSET).first<2>()));
}

bool isScrambled(ByteView packet) {
  return packet.size() > FLAGS_OFFSET && (packet[FLAGS_OFFSET] & SCRAMBLED_FLAG) != 0;
}

PayloadItems payloadItems(ByteView packet) {
  PayloadItems result;
  // The body starts right after the 32-byte header with the marker byte, then one byte giving the
  // item count.
  if (packet.size() < HEADSIZE + 2 || packet[HEADSIZE] != BODY_MARKER) return result;
  const std::size_t n = packet[HEADSIZE + 1];
  if (n < 1 || n > MAX_RECEIVED_ITEMS) return result;
  std::size_t offset = HEADSIZE + 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Every item is checked before it is read, and any failure discards the items already found.
    // With n = 2, a good first item and a second length running past the end, the result is empty.
    if (packet.size() - offset < 2) return {};
    const auto length = static_cast<std::int16_t>(byte_order::loadBigEndian16(packet.subspan(offset).first<2>()));
    offset += 2;
    // The length is read as signed 16-bit, so prefixes 0x8000 and above come out negative and are
    // refused.
    if (length < 0 || static_cast<std::size_t>(length) > packet.size() - offset) return {};
    result.items[i] = packet.subspan(offset, static_cast<std::size_t>(length));
    offset += static_cast<std::size_t>(length);
  }
  // count is set only once all n items have passed, so a partial parse never reports items.
  result.count = n;
  return result;
}

namespace {

// Each step XORs one body byte with its neighbour: body[(s - i) mod L] ^= body[(s - i - 1) mod L]
// with s = L + (p rem L) quot 2. Running the steps backwards undoes them (L >= 2, so the
// two positions always differ).
void scrambleSteps(MutableByteView packet, bool forward) {
  const std::size_t n = packet.size();
  // The body needs at least two bytes, or both XOR positions would be the same byte and the step
  // would zero it.
  if (n <= HEADSIZE + 1) return;
  const auto l = static_cast<std::int64_t>(n - HEADSIZE);
  // The dereference cannot fail here because the packet is longer than 33 bytes, which covers
  // bytes 8 to 11.
  const std::int32_t p = *inboundPacketNumber(packet);
  // For a 40-byte packet, l = 8; with p = 13, k = 5 / 2 = 2 and s = 10, so step 0 XORs body[2]
  // with body[1]. With p = -13, k = -5 / 2 = -2 and s = 6.
  const std::int64_t k = (p % l) / 2;  // truncating, as the relay computes it
  const std::int64_t s = l + k;
  std::uint8_t* body = packet.data() + HEADSIZE;
  // Negative packet numbers would give negative positions: wrap them into the body.
  const auto wrap = [l](std::int64_t v) { return static_cast<std::size_t>(((v % l) + l) % l); };
  for (std::int64_t step = 0; step < l; ++step) {
    // Each XOR step is its own inverse, so running the same steps in the opposite order undoes
    // them. unscramble counts i upward and scramble counts it downward.
    const std::int64_t i = forward ? step : l - 1 - step;
    body[wrap(s - i)] ^= body[wrap(s - i - 1)];
  }
}

}  // namespace

void unscramble(MutableByteView packet) { scrambleSteps(packet, true); }

void scramble(MutableByteView packet) { scrambleSteps(packet, false); }

}  // namespace packet_layout

// The total length is the buffer size cast to 16 bits and written little-endian, as outbound
// header fields are.
VelunPacketData::VelunPacketData(Bytes bytes, PacketType type) : data(std::move(bytes)) {
  setVersion(1);
  setType(type);
  setTotalLength(static_cast<std::int16_t>(data->size()));
}

// The received bytes are kept exactly as they came; no header field is written.
VelunPacketData VelunPacketData::received(Bytes bytes) {
  VelunPacketData packet;
  packet.data = std::move(bytes);
  return packet;
}

// The message is printed only when the buffer is absent; a buffer shorter than the header fails
// without a message.
bool VelunPacketData::hasHeader(const char* message) const {
  if (!data) {
    std::puts(message);
    return false;
  }
  return data->size() >= HEADSIZE;
}

void VelunPacketData::setVersion(std::uint8_t version) {
  if (!hasHeader("data is nil for packet data")) return;
  (*data)[0] = static_cast<std::uint8_t>(((*data)[0] & 0x0F) | ((version & 0x0F) << 4));
}

// Keeps the version in the high nibble and sets the low nibble to 1, which clears any other low
// flag bits.
void VelunPacketData::setHeaderFlag() {
  if (!hasHeader("data is nil for packet data")) return;
  (*data)[0] = static_cast<std::uint8_t>(((*data)[0] & 0xF0) | 1);
}

void VelunPacketData::setType(PacketType type) {
  if (!hasHeader("data is nil for packet data")) return;
  (*data)[packet_layout::TYPE_OFFSET] = packetTypeByte(type);
}

void VelunPacketData::setTotalLength(std::int16_t length) {
  if (!hasHeader("data is nil for packet data")) return;
  byte_order::storeLittleEndian16(MutableByteView(*data).subspan(packet_layout::LENGTH_OFFSET).first<2>(),
                                  static_cast<std::uint16_t>(length));
}

void VelunPacketData::setClientId(std::int32_t clientId) {
  if (!hasHeader("data is nil for packet data")) return;
  byte_order::storeLittleEndian32(MutableByteView(*data).subspan(packet_layout::CLIENT_ID_OFFSET).first<4>(),
                                  static_cast<std::uint32_t>(clientId));
}

PacketType VelunPacketData::getType() const {
  if (!data) return PacketType::noType;
  return packet_layout::typeOf(*data);
}

std::vector<Bytes> VelunPacketData::getPayloadPackets() const {
  std::vector<Bytes> out;
  if (!data) return out;
  // Each item view is copied into an owned buffer; a body that fails to parse yields an empty
  // vector.
  for (const ByteView item : packet_layout::payloadItems(*data)) out.emplace_back(item.begin(), item.end());
  return out;
}

void VelunPacketData::unscramblePayload() {
  if (!data) {
    std::puts("VelunPacketData's data is nil");
    return;
  }
  packet_layout::unscramble(*data);
}

}  // namespace velun

/*
 * Encodes and decodes the 14-byte-header link frames between entry and exit relays.
 * writeLinkFrameHeader fills a header in place, both for encodeLinkFrame and for callers that seal
 * a payload right after it. parseLinkFrame validates one whole datagram and returns a view into
 * it, and decodeLinkFrame copies that view into an owning LinkFrame.
 */
#include "reference/relay/core/relay_link.hpp"

#include "core/crypto/byte_order.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

bool knownType(std::uint8_t raw) {
  // The range test assumes the frame types are the contiguous values 1 to 5.
  return raw >= static_cast<std::uint8_t>(LinkFrameType::exitHello) &&
         raw <= static_cast<std::uint8_t>(LinkFrameType::sessionClosed);
}

}  // namespace

std::error_code writeLinkFrameHeader(MutableByteView out, LinkFrameType type, std::uint32_t sessionId,
                                     std::int32_t clientId, std::size_t payloadLength) {
  // Checked first, so an oversized payload reports linkPayloadTooLong even when out is also short;
  // it also ensures the 16-bit length cast below never truncates, since 65493 fits in 16 bits.
  if (payloadLength > LinkFrame::MAX_PAYLOAD_LENGTH) return RelayErrc::linkPayloadTooLong;
  if (out.size() < LinkFrame::HEADER_SIZE) return RelayErrc::linkFrameTooShort;
  out[0] = LinkFrame::MAGIC[0];
  out[1] = LinkFrame::MAGIC[1];
  out[LinkFrame::VERSION_OFFSET] = LinkFrame::VERSION;
  out[LinkFrame::TYPE_OFFSET] = static_cast<std::uint8_t>(type);
  byte_order::storeBigEndian32(out.subspan<LinkFrame::SESSION_OFFSET, 4>(), sessionId);
  // The signed id is stored as its two's-complement bits, so -1 becomes FF FF FF FF;
  // parseLinkFrame casts it back.
  byte_order::storeBigEndian32(out.subspan<LinkFrame::CLIENT_ID_OFFSET, 4>(), static_cast<std::uint32_t>(clientId));
  byte_order::storeBigEndian16(out.subspan<LinkFrame::LENGTH_OFFSET, 2>(), static_cast<std::uint16_t>(payloadLength));
  return {};
}

Result<Bytes> encodeLinkFrame(const LinkFrame& frame) {
  Bytes out(LinkFrame::HEADER_SIZE);
  if (const std::error_code error =
          writeLinkFrameHeader(out, frame.type, frame.sessionId, frame.clientId, frame.payload.size())) {
    return error;
  }
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Result<LinkFrameView> parseLinkFrame(ByteView bytes) {
  if (bytes.size() < LinkFrame::HEADER_SIZE) return RelayErrc::linkFrameTooShort;
  if (bytes[0] != LinkFrame::MAGIC[0] || bytes[1] != LinkFrame::MAGIC[1]) return RelayErrc::linkBadMagic;
  if (bytes[LinkFrame::VERSION_OFFSET] != LinkFrame::VERSION) return RelayErrc::linkUnknownVersion;
  if (!knownType(bytes[LinkFrame::TYPE_OFFSET])) return RelayErrc::linkUnknownType;
  const std::size_t length = byte_order::loadBigEndian16(bytes.subspan<LinkFrame::LENGTH_OFFSET, 2>());
  // Exact equality: a datagram with trailing bytes or a cut-off payload is rejected.
  if (bytes.size() != LinkFrame::HEADER_SIZE + length) return RelayErrc::linkLengthMismatch;
  LinkFrameView frame;
  frame.type = static_cast<LinkFrameType>(bytes[LinkFrame::TYPE_OFFSET]);
  frame.sessionId = byte_order::loadBigEndian32(bytes.subspan<LinkFrame::SESSION_OFFSET, 4>());
  frame.clientId = static_cast<std::int32_t>(byte_order::loadBigEndian32(bytes.subspan<LinkFrame::CLIENT_ID_OFFSET, 4>()));
  // The payload borrows from bytes, which must outlive the returned view.
  frame.payload = bytes.subspan(LinkFrame::HEADER_SIZE);
  return frame;
}

Result<LinkFrame> decodeLinkFrame(ByteView bytes) {
  Result<LinkFrameView> view = parseLinkFrame(bytes);
  if (!view) return view.error();
  // Copies the payload so the frame no longer depends on the input buffer.
  return LinkFrame{view->type, view->sessionId, view->clientId, Bytes(view->payload.begin(), view->payload.end())};
}

}  // namespace velun::reference

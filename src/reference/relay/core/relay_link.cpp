#include "reference/relay/core/relay_link.hpp"

#include "core/crypto/byte_order.hpp"
#include "reference/relay/core/relay_error.hpp"

namespace velun::reference {
namespace {

bool knownType(std::uint8_t raw) {
  return raw >= static_cast<std::uint8_t>(LinkFrameType::exitHello) &&
         raw <= static_cast<std::uint8_t>(LinkFrameType::sessionClosed);
}

}  // namespace

Result<Bytes> encodeLinkFrame(const LinkFrame& frame) {
  if (frame.payload.size() > LinkFrame::MAX_PAYLOAD_LENGTH) return RelayErrc::linkPayloadTooLong;
  Bytes out(LinkFrame::HEADER_SIZE);
  out[0] = LinkFrame::MAGIC[0];
  out[1] = LinkFrame::MAGIC[1];
  out[LinkFrame::VERSION_OFFSET] = LinkFrame::VERSION;
  out[LinkFrame::TYPE_OFFSET] = static_cast<std::uint8_t>(frame.type);
  const MutableByteView head(out);
  byte_order::storeBigEndian32(head.subspan<LinkFrame::SESSION_OFFSET, 4>(), frame.sessionId);
  byte_order::storeBigEndian32(head.subspan<LinkFrame::CLIENT_ID_OFFSET, 4>(),
                               static_cast<std::uint32_t>(frame.clientId));
  byte_order::storeBigEndian16(head.subspan<LinkFrame::LENGTH_OFFSET, 2>(),
                               static_cast<std::uint16_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Result<LinkFrame> decodeLinkFrame(ByteView bytes) {
  if (bytes.size() < LinkFrame::HEADER_SIZE) return RelayErrc::linkFrameTooShort;
  if (bytes[0] != LinkFrame::MAGIC[0] || bytes[1] != LinkFrame::MAGIC[1]) return RelayErrc::linkBadMagic;
  if (bytes[LinkFrame::VERSION_OFFSET] != LinkFrame::VERSION) return RelayErrc::linkUnknownVersion;
  if (!knownType(bytes[LinkFrame::TYPE_OFFSET])) return RelayErrc::linkUnknownType;
  const std::size_t length = byte_order::loadBigEndian16(bytes.subspan<LinkFrame::LENGTH_OFFSET, 2>());
  if (bytes.size() != LinkFrame::HEADER_SIZE + length) return RelayErrc::linkLengthMismatch;
  LinkFrame frame;
  frame.type = static_cast<LinkFrameType>(bytes[LinkFrame::TYPE_OFFSET]);
  frame.sessionId = byte_order::loadBigEndian32(bytes.subspan<LinkFrame::SESSION_OFFSET, 4>());
  frame.clientId = static_cast<std::int32_t>(byte_order::loadBigEndian32(bytes.subspan<LinkFrame::CLIENT_ID_OFFSET, 4>()));
  const ByteView payload = bytes.subspan(LinkFrame::HEADER_SIZE);
  frame.payload.assign(payload.begin(), payload.end());
  return frame;
}

}  // namespace velun::reference

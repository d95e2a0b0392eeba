#pragma once
// The link between an entry relay and an exit relay: small frames, one per UDP
// datagram (the length field also lets them follow each other on a stream).
//
//   0        2      3      4                 8                 12        14
//   +--------+------+------+-----------------+-----------------+---------+------------ - -
//   |  'V''L'| ver  | type | link session id | client id       | length  | payload
//   |  56 4C | 0x01 |      | BE32            | BE32, signed    | BE16    | length bytes
//   +--------+------+------+-----------------+-----------------+---------+------------ - -
//
//   type                 direction      client id      payload
//   1 exitHello          entry -> exit  0              the client's exit relay hello JSON
//   2 exitServerHello    exit -> entry  assigned id    the exit relay's server hello JSON
//   3 dataToExit         entry -> exit  the client's   a tunnel packet with its header opened:
//                                                      header (16) | 00 * 16 | sealed body
//   4 dataToClient       exit -> entry  the client's   the same shape; the entry seals the
//                                                      header for the client
//   5 sessionClosed      either way     the client's   none
//
// The link session id is the entry relay's name for one client; the exit relay answers
// under the same id and names the client by the id it assigned from then on. The link
// runs between relays on a private network: it is neither encrypted nor authenticated.
#include <cstdint>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun::reference {

enum class LinkFrameType : std::uint8_t {
  exitHello = 1,
  exitServerHello = 2,
  dataToExit = 3,
  dataToClient = 4,
  sessionClosed = 5,
};

struct LinkFrame {
  static constexpr std::uint8_t MAGIC[2] = {'V', 'L'};
  static constexpr std::uint8_t VERSION = 1;
  static constexpr std::size_t HEADER_SIZE = 14;
  static constexpr std::size_t VERSION_OFFSET = 2;
  static constexpr std::size_t TYPE_OFFSET = 3;
  static constexpr std::size_t SESSION_OFFSET = 4;
  static constexpr std::size_t CLIENT_ID_OFFSET = 8;
  static constexpr std::size_t LENGTH_OFFSET = 12;
  // A frame fits one IPv4 UDP datagram.
  static constexpr std::size_t MAX_PAYLOAD_LENGTH = 65507 - HEADER_SIZE;

  LinkFrameType type = LinkFrameType::exitHello;
  std::uint32_t sessionId = 0;
  std::int32_t clientId = 0;
  Bytes payload;

  bool operator==(const LinkFrame&) const = default;
};

// A frame read without copying its payload (the data path's frames).
struct LinkFrameView {
  LinkFrameType type = LinkFrameType::exitHello;
  std::uint32_t sessionId = 0;
  std::int32_t clientId = 0;
  ByteView payload;
};

Result<Bytes> encodeLinkFrame(const LinkFrame& frame);
// Exactly one frame: trailing bytes are an error.
Result<LinkFrame> decodeLinkFrame(ByteView bytes);
Result<LinkFrameView> parseLinkFrame(ByteView bytes);

// The header of a frame whose payload the caller writes in place after it: out must
// hold at least HEADER_SIZE bytes.
std::error_code writeLinkFrameHeader(MutableByteView out, LinkFrameType type, std::uint32_t sessionId,
                                     std::int32_t clientId, std::size_t payloadLength);

}  // namespace velun::reference

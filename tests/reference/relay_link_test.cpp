/*
 * Tests the binary frame format between relays through its encoder and decoder. A golden frame
 * fixes the exact byte layout, a round trip covers boundary values, and each malformed input is
 * matched to the specific error code it must produce.
 */
#include <gtest/gtest.h>

#include "core/crypto/converter.hpp"
#include "reference/relay/core/relay_error.hpp"
#include "reference/relay/core/relay_link.hpp"

namespace velun::reference {
namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  // Each pair of hex digits becomes one byte, and an unpaired trailing digit is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(RelayLink, GoldenFrame) {
  const LinkFrame frame{LinkFrameType::exitServerHello, 0x01020304, -2, toBytes("{}")};
  // The layout is a 2-byte magic, a version byte, a type byte, a 4-byte big-endian field, the
  // 4-byte signed field in two's complement (-2 is fffffffe), a 2-byte payload length, and then
  // the payload. That gives a 14-byte header.
  EXPECT_EQ(encodeLinkFrame(frame).value(), hex("564c" "01" "02" "01020304" "fffffffe" "0002" "7b7d"));
}

TEST(RelayLink, RoundTrip) {
  // The cases include the largest unsigned and signed field values, -1, an empty payload and a
  // payload of exactly the maximum length.
  const std::vector<LinkFrame> frames = {
      {LinkFrameType::exitHello, 1, 0, toBytes(R"({"ch":{}})")},
      {LinkFrameType::exitServerHello, 0xFFFFFFFF, 0x7FFFFFFF, toBytes("x")},
      {LinkFrameType::dataToExit, 7, -1, Bytes(1400, 0xAB)},
      {LinkFrameType::dataToClient, 8, 42, Bytes(LinkFrame::MAX_PAYLOAD_LENGTH, 0x01)},
      {LinkFrameType::sessionClosed, 9, 42, {}},
  };
  for (const LinkFrame& frame : frames) {
    const Bytes bytes = encodeLinkFrame(frame).value();
    // An encoded frame is exactly the header plus the payload, with no padding.
    EXPECT_EQ(bytes.size(), LinkFrame::HEADER_SIZE + frame.payload.size());
    EXPECT_EQ(decodeLinkFrame(bytes).value(), frame) << static_cast<int>(frame.type);
  }
}

TEST(RelayLink, PayloadBeyondOneDatagramIsRefused) {
  // One byte over the maximum is refused when encoding, before any bytes are produced.
  const LinkFrame frame{LinkFrameType::dataToExit, 1, 1, Bytes(LinkFrame::MAX_PAYLOAD_LENGTH + 1)};
  EXPECT_EQ(encodeLinkFrame(frame).error(), make_error_code(RelayErrc::linkPayloadTooLong));
}

TEST(RelayLink, MalformedFramesAreRefused) {
  const Bytes good = encodeLinkFrame({LinkFrameType::exitHello, 5, 0, toBytes("abc")}).value();
  // Each call copies the valid 17-byte frame and changes one byte at the given index.
  const auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // The 13-byte cut is one byte short of the header. Byte 13 is the low byte of the big-endian
  // length, so 0xFF declares 255 payload bytes where 3 are present.
  const struct {
    const char* name;
    Bytes bytes;
    RelayErrc error;
  } cases[] = {
      {"empty", {}, RelayErrc::linkFrameTooShort},
      {"header cut", Bytes(good.begin(), good.begin() + 13), RelayErrc::linkFrameTooShort},
      {"magic", with(0, 'X'), RelayErrc::linkBadMagic},
      {"version 0", with(2, 0), RelayErrc::linkUnknownVersion},
      {"version 2", with(2, 2), RelayErrc::linkUnknownVersion},
      {"type 0", with(3, 0), RelayErrc::linkUnknownType},
      {"type 6", with(3, 6), RelayErrc::linkUnknownType},
      {"payload cut", Bytes(good.begin(), good.end() - 1), RelayErrc::linkLengthMismatch},
      {"trailing byte", concat(good, Bytes{0}), RelayErrc::linkLengthMismatch},
      {"length too large", with(13, 0xFF), RelayErrc::linkLengthMismatch},
  };
  for (const auto& c : cases) {
    const Result<LinkFrame> decoded = decodeLinkFrame(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error(), make_error_code(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace velun::reference

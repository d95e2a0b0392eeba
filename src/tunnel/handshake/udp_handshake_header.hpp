#pragma once
// The two bytes in front of the first exchange with the entry relay.
//
//   byte 0: bit 0 = bodyEncrypted, bits 1-6 random, bit 7 = 0
//   byte 1: bit 0 = secondFlag (sent as 0, ignored on receipt), bits 1-6 random, bit 7 = 0
//
// The two bytes of a header the client makes are never equal.
#include <array>
#include <optional>

#include "core/base/bytes.hpp"
#include "core/crypto/header.hpp"

namespace velun {

class UDPHandshakeHeader : public Header {
 public:
  static constexpr std::size_t HEADSIZE = 2;

  // A fresh header with random bits around the two flags.
  UDPHandshakeHeader(bool bodyEncrypted, bool secondFlag);
  // The first two bytes of a received message; none when there are fewer.
  static std::optional<UDPHandshakeHeader> read(ByteView message);

  bool bodyEncrypted() const { return (byte(0) & 0x01) != 0; }
  bool secondFlag() const { return (byte(1) & 0x01) != 0; }
  std::array<std::uint8_t, HEADSIZE> bytes() const { return {byte(0), byte(1)}; }

 private:
  explicit UDPHandshakeHeader(std::array<std::uint8_t, HEADSIZE> bytes);
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(header[i]); }
};

}  // namespace velun

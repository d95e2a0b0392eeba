#pragma once
// The exit relay's way to the destination network, as narrow as the core needs it:
// the relay service puts its TUN device behind it, tests keep the packets in memory.
#include "core/base/bytes.hpp"

namespace velun::reference {

class ExitTunnel {
 public:
  virtual ~ExitTunnel() = default;
  // One IPv4 packet toward the destination network; false when it was not taken.
  virtual bool writePacket(ByteView packet) = 0;
};

}  // namespace velun::reference

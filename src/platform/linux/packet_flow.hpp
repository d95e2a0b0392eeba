#pragma once
// The tunnel's packet flow: whole IPv4 packets read from and written to the
// tunnel interface. TunDevice is the Linux implementation; MemoryPacketFlow the
// in-memory one for tests.
#include <utility>
// <utility> first: boost/asio/awaitable.hpp uses std::exchange without it.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun::platform {

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // The next batch of IPv4 packets, at least one; anything else on the
  // interface is skipped. Ends with std::errc::operation_canceled when the flow is closed.
  virtual boost::asio::awaitable<Result<std::vector<Bytes>>> readPackets() = 0;
  // Writes each IPv4 packet; other packets are dropped. Returns how many were written.
  virtual std::size_t writePackets(const std::vector<Bytes>& packets) = 0;
  // The packet path reads without copies: wait until a packet is ready, then take
  // packets one by one into the caller's buffer until tryRead gives 0.
  virtual boost::asio::awaitable<std::error_code> waitReadable() = 0;
  // One IPv4 packet into buffer (its length), 0 when none is ready; other packets are skipped.
  virtual Result<std::size_t> tryRead(MutableByteView buffer) = 0;
  // One IPv4 packet; false when it was not written (not IPv4, queue full, closed).
  virtual bool writePacket(ByteView packet) = 0;
  virtual void close() = 0;
  virtual std::string interfaceName() const = 0;
  virtual int interfaceIndex() const = 0;
};

// Version 4 and at least a minimal header.
bool isIpv4Packet(ByteView packet);

}  // namespace velun::platform

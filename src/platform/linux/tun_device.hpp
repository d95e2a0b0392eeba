#pragma once
// A TUN interface (IFF_TUN | IFF_NO_PI) on the daemon's event loop. The device
// exists as long as this object: closing it removes the interface and with it
// every address and route on it.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/packet_buffer.hpp"
#include "platform/linux/packet_flow.hpp"

namespace velun::platform {

class TunDevice final : public PacketFlow {
 public:
  // `nameTemplate` may hold "%d" for the kernel to number it ("velun%d").
  static Result<std::unique_ptr<TunDevice>> create(boost::asio::any_io_executor executor,
                                                   const std::string& nameTemplate);

  boost::asio::awaitable<Result<std::vector<Bytes>>> readPackets() override;
  std::size_t writePackets(const std::vector<Bytes>& packets) override;
  boost::asio::awaitable<std::error_code> waitReadable() override;
  Result<std::size_t> tryRead(MutableByteView buffer) override;
  bool writePacket(ByteView packet) override;
  void close() override;
  std::string interfaceName() const override { return name_; }
  int interfaceIndex() const override { return index_; }

  static constexpr std::size_t kBatchSize = 64;
  static constexpr std::size_t kMaxPacketSize = 65535;

 private:
  TunDevice(boost::asio::posix::stream_descriptor descriptor, std::string name, int index);

  boost::asio::posix::stream_descriptor descriptor_;
  std::string name_;
  int index_;
  PacketBuffer buffer_;
};

}  // namespace velun::platform

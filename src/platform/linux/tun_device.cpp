/*
 * Creates a TUN interface through /dev/net/tun and moves its non-blocking descriptor into an asio
 * stream_descriptor. Packets are read either in batches by readPackets or one at a time by
 * waitReadable followed by tryRead; writes go straight to the descriptor and never wait. Only IPv4
 * packets pass in either direction, and close cancels a pending wait, which then reports
 * operation_canceled.
 */
#include "platform/linux/tun_device.hpp"

#include <fcntl.h>
#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {

// 20 bytes is the shortest IPv4 header, and the top four bits of the first byte hold the version:
// a packet starting 0x45 passes, an IPv6 packet starting 0x60 does not.
bool isIpv4Packet(ByteView packet) { return packet.size() >= 20 && (packet[0] >> 4) == 4; }

Result<std::unique_ptr<TunDevice>> TunDevice::create(boost::asio::any_io_executor executor,
                                                     const std::string& nameTemplate) {
  // IFNAMSIZ counts the terminating NUL, so the template may hold at most IFNAMSIZ - 1 characters.
  if (nameTemplate.size() >= IFNAMSIZ) return PlatformErrc::invalidSettings;
  // With O_NONBLOCK an empty queue returns EAGAIN instead of blocking the event loop.
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return lastSystemError();
  ifreq request{};
  // IFF_NO_PI leaves out the packet-information prefix, so each read begins at the IP header.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  nameTemplate.copy(request.ifr_name, IFNAMSIZ - 1);
  // The kernel writes back the name it chose, such as velun0 for velun%d.
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return lastSystemError();
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return lastSystemError();
  // From here the stream_descriptor owns the descriptor.
  boost::asio::posix::stream_descriptor descriptor(std::move(executor), fd.release());
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(descriptor), std::move(name), index));
}

TunDevice::TunDevice(boost::asio::posix::stream_descriptor descriptor, std::string name, int index)
    : descriptor_(std::move(descriptor)), name_(std::move(name)), index_(index), buffer_(kMaxPacketSize) {}

boost::asio::awaitable<Result<std::vector<Bytes>>> TunDevice::readPackets() {
  std::vector<Bytes> packets;
  // Waits again when a wakeup yields no IPv4 packet, so a successful result is never empty.
  while (packets.empty()) {
    if (!descriptor_.is_open()) co_return std::make_error_code(std::errc::operation_canceled);
    boost::system::error_code waitError;
    co_await descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, waitError));
    if (waitError == boost::asio::error::operation_aborted) {
      co_return std::make_error_code(std::errc::operation_canceled);
    }
    if (waitError) co_return std::error_code(waitError.value(), std::generic_category());
    // Drain what is ready, up to one batch, without waiting again.
    while (packets.size() < kBatchSize && descriptor_.is_open()) {
      const ssize_t n = ::read(descriptor_.native_handle(), buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        co_return lastSystemError();
      }
      const ByteView packet(buffer_.data(), static_cast<std::size_t>(n));
      // buffer_ is reused for every read, so each kept packet is copied out; anything else is
      // dropped.
      if (isIpv4Packet(packet)) packets.emplace_back(packet.begin(), packet.end());
    }
  }
  co_return packets;
}

std::size_t TunDevice::writePackets(const std::vector<Bytes>& packets) {
  std::size_t written = 0;
  if (!descriptor_.is_open()) return 0;
  for (const auto& packet : packets) {
    // The returned count leaves out skipped packets and failed or short writes: of three packets
    // with one IPv6 among them, at most two are counted.
    if (!isIpv4Packet(packet)) continue;
    // A full queue drops the packet, as a congested link would.
    if (::write(descriptor_.native_handle(), packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
      ++written;
    }
  }
  return written;
}

boost::asio::awaitable<std::error_code> TunDevice::waitReadable() {
  if (!descriptor_.is_open()) co_return std::make_error_code(std::errc::operation_canceled);
  boost::system::error_code waitError;
  co_await descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, waitError));
  // A descriptor closed during the wait also counts as a cancellation.
  if (waitError == boost::asio::error::operation_aborted || !descriptor_.is_open()) {
    co_return std::make_error_code(std::errc::operation_canceled);
  }
  if (waitError) co_return std::error_code(waitError.value(), std::generic_category());
  co_return std::error_code{};
}

Result<std::size_t> TunDevice::tryRead(MutableByteView buffer) {
  // Discards non-IPv4 packets and reads again; 0 means nothing is waiting, and a closed descriptor
  // gives operation_canceled.
  while (descriptor_.is_open()) {
    const ssize_t n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return lastSystemError();
    }
    const auto length = static_cast<std::size_t>(n);
    if (isIpv4Packet(buffer.first(length))) return length;
  }
  return std::make_error_code(std::errc::operation_canceled);
}

bool TunDevice::writePacket(ByteView packet) {
  if (!descriptor_.is_open() || !isIpv4Packet(packet)) return false;
  return ::write(descriptor_.native_handle(), packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
}

void TunDevice::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

}  // namespace velun::platform

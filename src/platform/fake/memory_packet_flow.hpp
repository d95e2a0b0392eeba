/*
 * An in-memory PacketFlow for tests: inject queues incoming packets, the read calls take them from
 * the queue, and every accepted write is appended to written(). A single steady_timer, wakeUp_,
 * stands in for readiness: a waiting reader arms it, and inject or close cancel it, so the reader
 * loops back and rechecks the queue. Only IPv4 packets pass in either direction. Once closed,
 * writes are refused, and tryRead, or a wait on an empty queue, ends with operation_canceled.
 */
#pragma once
// A packet flow in memory: tests inject the packets "read" from the tunnel
// interface and look at the ones written to it.
#include <algorithm>
#include <deque>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/linux/packet_flow.hpp"

namespace velun::platform {

class MemoryPacketFlow final : public PacketFlow {
 public:
  MemoryPacketFlow(boost::asio::any_io_executor executor, std::string name, int index)
      : wakeUp_(executor), name_(std::move(name)), index_(index) {}

  void inject(Bytes packet) {
    // A packet that is not IPv4 is dropped, but the timer is still cancelled. A waiting reader
    // then wakes, finds the queue empty and waits again.
    if (isIpv4Packet(packet)) incoming_.push_back(std::move(packet));
    wakeUp_.cancel();
  }
  const std::vector<Bytes>& written() const { return written_; }
  bool closed() const { return closed_; }

  boost::asio::awaitable<Result<std::vector<Bytes>>> readPackets() override {
    while (incoming_.empty()) {
      if (closed_) co_return std::make_error_code(std::errc::operation_canceled);
      // The 24-hour expiry only bounds the wait. The real wake-up is the cancel from inject or
      // close, and the error it gives is ignored because the loop rechecks the queue.
      wakeUp_.expires_after(std::chrono::hours(24));
      boost::system::error_code ignored;
      co_await wakeUp_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    // Every queued packet is taken as one batch and the queue is emptied. Packets queued before
    // close are still returned.
    std::vector<Bytes> batch(incoming_.begin(), incoming_.end());
    incoming_.clear();
    co_return batch;
  }
  std::size_t writePackets(const std::vector<Bytes>& packets) override {
    std::size_t count = 0;
    for (const auto& packet : packets) {
      // Each packet is judged on its own, so the count tells how many of the batch were kept.
      if (closed_ || !isIpv4Packet(packet)) continue;
      written_.push_back(packet);
      ++count;
    }
    return count;
  }
  boost::asio::awaitable<std::error_code> waitReadable() override {
    while (incoming_.empty()) {
      if (closed_) co_return std::make_error_code(std::errc::operation_canceled);
      wakeUp_.expires_after(std::chrono::hours(24));
      boost::system::error_code ignored;
      co_await wakeUp_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return std::error_code{};
  }
  Result<std::size_t> tryRead(MutableByteView buffer) override {
    if (closed_) return std::make_error_code(std::errc::operation_canceled);
    // An empty queue returns zero bytes rather than an error.
    if (incoming_.empty()) return std::size_t{0};
    Bytes packet = std::move(incoming_.front());
    incoming_.pop_front();
    // A buffer shorter than the packet gets only its first bytes and the rest is lost. For
    // example, a 1500-byte packet read into a 1280-byte buffer returns 1280.
    const std::size_t length = std::min(packet.size(), buffer.size());
    std::copy_n(packet.begin(), length, buffer.begin());
    return length;
  }
  bool writePacket(ByteView packet) override {
    if (closed_ || !isIpv4Packet(packet)) return false;
    written_.emplace_back(packet.begin(), packet.end());
    return true;
  }
  void close() override {
    closed_ = true;
    // The cancel wakes any waiting reader so that it sees closed_ and returns.
    wakeUp_.cancel();
  }
  std::string interfaceName() const override { return name_; }
  int interfaceIndex() const override { return index_; }

 private:
  boost::asio::steady_timer wakeUp_;
  std::string name_;
  int index_;
  std::deque<Bytes> incoming_;
  std::vector<Bytes> written_;
  bool closed_ = false;
};

}  // namespace velun::platform

#pragma once
// The process-wide packet-number counter. Packet numbers are AES-GCM nonces, so a
// number is never handed out twice: once the largest signed 32-bit value has been
// given, the counter refuses to go on (a new handshake, with new keys, is needed).
#include <atomic>
#include <cstdint>
#include <optional>

namespace velun {

class AtomicInteger {
 public:
  explicit AtomicInteger(std::int32_t initial = 0) : value_(initial) {}
  AtomicInteger(const AtomicInteger&) = delete;
  AtomicInteger& operator=(const AtomicInteger&) = delete;

  // The next number, or none when the counter is exhausted.
  std::optional<std::int32_t> incrementAndGet();
  std::int32_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> value_;
};

// Created on first use, never reset or destroyed; the first number it hands out is 1.
AtomicInteger& packetIdCounter();

}  // namespace velun

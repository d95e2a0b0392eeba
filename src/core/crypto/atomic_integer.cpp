/*
 * Hands out packet numbers from a lock-free compare-and-swap loop.
 */
#include "core/crypto/atomic_integer.hpp"

#include <limits>

namespace velun {

std::optional<std::int32_t> AtomicInteger::incrementAndGet() {
  std::int32_t current = value_.load(std::memory_order_relaxed);
  do {
    // Checked before adding, so current + 1 never overflows; a failed exchange reloads current and
    // retries.
    if (current == std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  } while (!value_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current + 1;
}

AtomicInteger& packetIdCounter() {
  static AtomicInteger counter(0);  // trivially destructible: safe for late senders
  return counter;
}

}  // namespace velun

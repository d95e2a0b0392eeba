/*
 * Measures sleep as the growth of boot-time minus monotonic time between two checks, using
 * whatever reading was injected.
 */
#include "tunnel/provider/sleep_detector.hpp"

#include <time.h>

namespace velun::tunnel {
namespace {

std::chrono::nanoseconds read(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds systemTimeAsleep() { return read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC); }

SleepDetector::SleepDetector(Reading reading, std::chrono::milliseconds threshold)
    : reading_(std::move(reading)), threshold_(threshold) {}

std::optional<std::chrono::nanoseconds> SleepDetector::check() {
  const std::chrono::nanoseconds now = reading_();
  const std::optional<std::chrono::nanoseconds> previous = last_;
  last_ = now;
  // Threshold 2 s: readings 5 s then 8 s return 3 s; 5 s then 6 s return nothing, and the next
  // check measures from 6 s.
  if (!previous || now - *previous < threshold_) return std::nullopt;
  return now - *previous;
}

}  // namespace velun::tunnel

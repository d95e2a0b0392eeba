#pragma once
// Bounds the log lines of one cause that anyone on the network can trigger (a datagram
// that does not open, a replayed packet): at most one line per interval; the line says
// how many of that cause were held back before it. Not thread-safe: one per event loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velun {

class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds DEFAULT_INTERVAL{10};

  explicit LogLimiter(Clock clock = std::chrono::steady_clock::now,
                      std::chrono::steady_clock::duration interval = DEFAULT_INTERVAL)
      : clock_(std::move(clock)), interval_(interval) {}

  // One more event of this cause: the text to append to its line when a line is due
  // now ("" or " (N more since the last line)"), or none while the cause is quiet.
  std::optional<std::string> admit() {
    const auto now = clock_();
    if (logged_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    std::string suffix = held_ == 0 ? std::string() : " (" + std::to_string(held_) + " more since the last line)";
    logged_ = true;
    last_ = now;
    held_ = 0;
    return suffix;
  }

 private:
  Clock clock_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_{};
  bool logged_ = false;
  std::uint64_t held_ = 0;
};

}  // namespace velun

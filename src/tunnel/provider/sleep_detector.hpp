#pragma once
// Notices that the machine slept: CLOCK_BOOTTIME counts the time asleep and
// CLOCK_MONOTONIC does not, so their difference grows only across a suspend. Checked
// on the tunnel's periodic tick; the reading is injectable so that tests can sleep
// without a machine that does.
#include <chrono>
#include <functional>
#include <optional>

namespace velun::tunnel {

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC: the time this machine has spent asleep.
std::chrono::nanoseconds systemTimeAsleep();

class SleepDetector {
 public:
  using Reading = std::function<std::chrono::nanoseconds()>;

  explicit SleepDetector(Reading reading = systemTimeAsleep,
                         std::chrono::milliseconds threshold = std::chrono::seconds(2));

  // How long the machine slept since the previous check, when it slept at least the
  // threshold; the first check only takes the reading.
  std::optional<std::chrono::nanoseconds> check();

 private:
  Reading reading_;
  std::chrono::milliseconds threshold_;
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace velun::tunnel

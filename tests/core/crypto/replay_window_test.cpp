/*
 * Tests ReplayWindow::accept, which returns true the first time a number within the window
 * arrives. It returns false for repeats and for numbers too far below the newest. Each sequence
 * runs on a fresh window, and the edge cases are built from W = ReplayWindow::SIZE.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/crypto/replay_window.hpp"

namespace velun {
namespace {

constexpr std::uint32_t W = static_cast<std::uint32_t>(ReplayWindow::SIZE);

struct Arrival {
  std::uint32_t number;
  bool accepted;
};

struct Sequence {
  const char* name;
  std::vector<Arrival> arrivals;
};

TEST(ReplayWindow, AcceptsEachNumberOnceWithinTheWindow) {
  // With newest W + 100, number 100, exactly W below, is still accepted while 99 is refused. A
  // jump of ten windows forgets all older numbers, and numbers near the 32-bit maximum do not
  // wrap.
  const Sequence sequences[] = {
      {"in order", {{1, true}, {2, true}, {3, true}}},
      {"zero is a number like any other", {{0, true}, {0, false}, {1, true}}},
      {"a repeat of the newest", {{5, true}, {5, false}}},
      {"a repeat of an older one", {{5, true}, {6, true}, {5, false}, {6, false}}},
      {"reordered inside the window", {{10, true}, {8, true}, {9, true}, {7, true}, {8, false}}},
      {"a gap filled later", {{1, true}, {100, true}, {50, true}, {50, false}}},
      {"first number far up", {{4'000'000'000u, true}, {4'000'000'000u - 1, true}, {1, false}}},
      {"just inside and just outside", {{W + 100, true}, {100, true}, {99, false}, {100, false}}},
      {"a jump clears the bits it slides over",
       {{64, true}, {64 + 8192, true}, {64 + 8192 - 64, true}, {64 + 8192, false}}},
      {"a jump past the window forgets everything before",
       {{3, true}, {3 + 10 * 8192, true}, {3, false}, {3 + 10 * 8192 - 1, true}}},
      {"the block of the newest is shared with older numbers",
       {{130, true}, {128, true}, {129, true}, {131, true}, {128, false}, {131, false}}},
      {"the highest 32-bit numbers",
       {{std::numeric_limits<std::uint32_t>::max(), true},
        {std::numeric_limits<std::uint32_t>::max() - 1, true},
        {std::numeric_limits<std::uint32_t>::max(), false}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    ReplayWindow window;
    for (std::size_t i = 0; i < sequence.arrivals.size(); ++i) {
      EXPECT_EQ(window.accept(sequence.arrivals[i].number), sequence.arrivals[i].accepted)
          << "arrival " << i << ": " << sequence.arrivals[i].number;
    }
  }
}

// A long run with every number sent twice, the second copy late: each number gets
// through exactly once, however the copies interleave.
TEST(ReplayWindow, LongRunWithLateCopiesDeliversEachNumberOnce) {
  ReplayWindow window;
  std::uint64_t delivered = 0;
  for (std::uint32_t n = 1; n <= 100'000; ++n) {
    delivered += window.accept(n);
    // A copy 500 behind the newest must be refused, and the total shows that no number was refused
    // on its first arrival.
    if (n > 500) {
      EXPECT_FALSE(window.accept(n - 500)) << n - 500;
    }
  }
  EXPECT_EQ(delivered, 100'000u);
}

}  // namespace
}  // namespace velun

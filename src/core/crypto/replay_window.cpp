#include "core/crypto/replay_window.hpp"

namespace velun {

bool ReplayWindow::accept(std::uint32_t received) {
  const std::uint64_t number = received;
  const std::uint64_t block = number / 64;
  if (!any_ || number > highest_) {
    // Moving up: clear the blocks the window slides over (at most all of them).
    const std::uint64_t top = any_ ? highest_ / 64 : block - BLOCKS;
    const std::uint64_t cleared = block - top < BLOCKS ? block - top : BLOCKS;
    for (std::uint64_t i = 1; i <= cleared; ++i) bits_[(top + i) % BLOCKS] = 0;
    highest_ = number;
    any_ = true;
  } else if (highest_ - number > SIZE) {
    return false;
  }
  std::uint64_t& word = bits_[block % BLOCKS];
  const std::uint64_t bit = std::uint64_t{1} << (number % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace velun

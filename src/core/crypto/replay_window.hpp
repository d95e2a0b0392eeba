#pragma once
// Which received packet numbers may still be delivered: a sliding window over the
// numbers of one key set (RFC 6479). A number is accepted once; numbers more than
// SIZE below the highest seen are refused, since a replay of them could not be told
// from a late original. Numbers may arrive out of order within the window.
//
// Only numbers of packets that opened under the session's key are offered here, so
// a forged number cannot move the window.
#include <array>
#include <cstdint>

namespace velun {

class ReplayWindow {
 public:
  // Numbers at most this far below the highest are still judged one by one.
  static constexpr std::uint64_t SIZE = 8192 - 64;

  // True the first time a number inside the window is seen; it is then marked.
  bool accept(std::uint32_t number);

 private:
  static constexpr std::size_t BLOCKS = 8192 / 64;
  std::array<std::uint64_t, BLOCKS> bits_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace velun

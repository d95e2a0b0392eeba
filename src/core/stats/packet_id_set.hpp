#pragma once
// The packet ids of one statistics interval: an open-addressing hash set that keeps
// its memory across intervals, so that counting a packet allocates nothing once the
// set has grown to the traffic's size. Tracks its smallest and largest id.
#include <cstdint>
#include <optional>
#include <vector>

namespace velun {

class PacketIdSet {
 public:
  // True when the id was not there yet.
  bool insert(std::int32_t id);
  bool contains(std::int32_t id) const;
  void clear();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::int32_t min() const { return min_; }
  std::int32_t max() const { return max_; }

 private:
  static constexpr std::size_t INITIAL_SLOTS = 4096;
  std::size_t slotOf(std::int32_t id) const;
  void grow();

  // Slot values are id + 1 in 64 bits; 0 marks an empty slot.
  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  std::int32_t min_ = 0;
  std::int32_t max_ = 0;
};

}  // namespace velun

/*
 * Keeps a set of int32 ids in a linear-probing table of 64-bit slots, where 0 marks a free slot.
 * The table starts at 4096 slots and doubles before it would pass half full. Entries are only
 * removed all at once by clear, which keeps the capacity.
 */
#include "core/stats/packet_id_set.hpp"

#include <algorithm>

namespace velun {
namespace {

// Shifts the id into the unsigned range, then adds 1 so that no id maps to 0; INT32_MIN stores 1,
// 0 stores 2^31 + 1 and INT32_MAX stores 2^32.
std::uint64_t stored(std::int32_t id) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(id) + (1LL << 31)) + 1; }

}  // namespace

std::size_t PacketIdSet::slotOf(std::int32_t id) const {
  // Fibonacci hashing spreads consecutive ids over the table.
  const std::uint64_t hash = stored(id) * 0x9E3779B97F4A7C15ULL;
  // Masking works only because the slot count is a power of two (4096, then doubled).
  return static_cast<std::size_t>(hash >> 32) & (slots_.size() - 1);
}

bool PacketIdSet::contains(std::int32_t id) const {
  if (slots_.empty()) return false;
  const std::uint64_t value = stored(id);
  for (std::size_t i = slotOf(id);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == value) return true;
    if (slots_[i] == 0) return false;
  }
}

bool PacketIdSet::insert(std::int32_t id) {
  // Growing before the insert keeps at least half the slots free, which guarantees that this probe
  // loop and the one in contains reach an empty slot.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t value = stored(id);
  std::size_t i = slotOf(id);
  for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == value) return false;
  }
  slots_[i] = value;
  min_ = size_ == 0 ? id : std::min(min_, id);
  max_ = size_ == 0 ? id : std::max(max_, id);
  ++size_;
  return true;
}

void PacketIdSet::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? INITIAL_SLOTS : old.size() * 2, 0);
  for (const std::uint64_t value : old) {
    if (value == 0) continue;
    // Same hash as slotOf, computed directly from the stored value, so entries land where lookups
    // will search for them.
    std::size_t i = static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = value;
  }
}

void PacketIdSet::clear() {
  // min_ and max_ are left stale; insert overwrites both when size_ is 0.
  if (size_ > 0) std::fill(slots_.begin(), slots_.end(), 0);
  size_ = 0;
}

}  // namespace velun

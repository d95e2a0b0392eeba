/*
 * Checks PacketIdSet against std::set as a reference model. Random inserts, mixed with ids just
 * above the int32 minimum, must report the same newness, size, extremes and membership. clear()
 * must then empty the same object for the next of three rounds, and the extreme int32 ids must be
 * stored without wrapping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "core/stats/packet_id_set.hpp"

namespace velun {
namespace {

TEST(PacketIdSet, AgreesWithAnOrderedSetThroughGrowthAndClears) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int32_t> near(1000, 1000 + 20000);
  PacketIdSet set;
  for (int round = 0; round < 3; ++round) {
    std::set<std::int32_t> reference;
    for (int i = 0; i < 30000; ++i) {
      // Every seventh insert takes an id just above the int32 minimum, far below the 1000..21000
      // random range, so one set has to span almost the whole id range.
      const std::int32_t id = i % 7 == 0 ? std::numeric_limits<std::int32_t>::min() + i : near(random);
      EXPECT_EQ(set.insert(id), reference.insert(id).second);
    }
    ASSERT_EQ(set.size(), reference.size());
    EXPECT_EQ(set.min(), *reference.begin());
    EXPECT_EQ(set.max(), *reference.rbegin());
    // 900..999 lie below the random range and 1000..1199 inside it, so absent and present ids are
    // both checked.
    for (std::int32_t id = 900; id < 1200; ++id) EXPECT_EQ(set.contains(id), reference.count(id) == 1) << id;
    set.clear();
    EXPECT_TRUE(set.empty());
    // The set object is reused by the next round, so after clear() even the smallest id of the
    // round just ended must be gone.
    EXPECT_FALSE(set.contains(*reference.begin()));
  }
}

TEST(PacketIdSet, ExtremeIds) {
  PacketIdSet set;
  for (const std::int32_t id : {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), -1, 0}) {
    EXPECT_TRUE(set.insert(id));
    EXPECT_FALSE(set.insert(id));
    EXPECT_TRUE(set.contains(id));
  }
  EXPECT_EQ(set.min(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(set.max(), std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace velun

/*
 * Drives PacketStatsCounter with a clock the test controls and decodes the two JSON reports that
 * report() returns. The first covers the interval since the last report and restarts after each
 * report; the second holds global totals that keep counting across reports. The keys carry bytes,
 * packets, duplicates, id extremes, a window of seen ids and the ping. The tests also check when a
 * report falls due and that byte sums and id extremes neither overflow nor wrap.
 */
#include "core/stats/packet_stats_counter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace velun {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class PacketStatsCounterTest : public ::testing::Test {
 protected:
  // Starts one hour after the clock's epoch; the lambda reads now_ on each call, so a test moves
  // time just by changing this field.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  // Declared after now_, so now_ is initialised before the counter can call the lambda.
  PacketStatsCounter counter_{[this] { return now_; }};

  // Both reports, decoded.
  std::pair<Json, Json> report() {
    const auto reports = counter_.report();
    EXPECT_EQ(reports.size(), 2u);
    return {Json::parse(reports.at(0)), Json::parse(reports.at(1))};
  }
};

TEST_F(PacketStatsCounterTest, GoldenReportWithADuplicate) {
  counter_.record(5, 100);
  counter_.record(7, 60);
  counter_.record(7, 60);
  counter_.ping = 42;
  const auto reports = counter_.report();
  // 100 + 60 + 60 gives b 220 over 3 packets; the repeated id 7 also shows as db 60 and dp 1, and
  // the window runs over ids 5, 6 and 7 with 6 unseen.
  EXPECT_EQ(reports[0], R"({"v":1,"b":220,"ps":3,"db":60,"dp":1,"mi":5,"ma":7,"w":[true,false,true],"p":42})");
  // The global report carries the same sums but mi 0, an empty window and ping 0.
  EXPECT_EQ(reports[1], R"({"v":1,"b":220,"ps":3,"db":60,"dp":1,"mi":0,"ma":7,"w":[],"p":0})");
}

TEST_F(PacketStatsCounterTest, WindowHoldsTheLastHundredIds) {
  counter_.record(1, 20);
  // Ids 1 and 150 are 149 apart, so the window keeps only the last hundred ids and id 1 drops out
  // of it.
  counter_.record(150, 20);
  const auto [interval, global] = report();
  EXPECT_EQ(interval["mi"], 1);
  EXPECT_EQ(interval["ma"], 150);
  ASSERT_EQ(interval["w"].size(), 100u);  // ids 51..150
  EXPECT_FALSE(interval["w"].front().get<bool>());
  EXPECT_TRUE(interval["w"].back().get<bool>());
}

TEST_F(PacketStatsCounterTest, EmptyIntervalAndRestart) {
  counter_.record(3, 10);
  report();
  // The second report covers an interval without packets: both extremes become -1 and the window
  // is a single false.
  const auto [interval, global] = report();
  EXPECT_EQ(interval["mi"], -1);
  EXPECT_EQ(interval["ma"], -1);
  EXPECT_EQ(interval["w"], Json::array({false}));
  EXPECT_EQ(interval["ps"], 0);
  EXPECT_EQ(global["ps"], 1);  // the global record keeps counting across reports
  EXPECT_EQ(global["ma"], -1);
  counter_.record(3, 10);  // a new interval: not a duplicate any more
  EXPECT_EQ(counter_.packetStats().duplicatePackets, 0);
  EXPECT_EQ(counter_.globalPacketStats().packets, 2);
}

TEST_F(PacketStatsCounterTest, ReportIsDueAfterMoreThanOneSecond) {
  EXPECT_FALSE(counter_.reportDue());
  now_ += 1s;
  EXPECT_FALSE(counter_.reportDue());
  now_ += 1ms;
  // Exactly one second after the last report is not yet due; one millisecond more is.
  EXPECT_TRUE(counter_.reportDue());
  counter_.report();
  // report() stamps the current clock time, so the next report is due only after another second.
  EXPECT_EQ(counter_.lastTimeStamp(), now_);
  EXPECT_FALSE(counter_.reportDue());
}

TEST_F(PacketStatsCounterTest, ExtremesNeitherOverflowNorWrap) {
  constexpr auto MIN_ID = std::numeric_limits<std::int32_t>::min();
  constexpr auto MAX_ID = std::numeric_limits<std::int32_t>::max();
  constexpr auto MAX_SUM = std::numeric_limits<std::int64_t>::max();
  counter_.record(MIN_ID, MAX_SUM);
  counter_.record(MIN_ID, MAX_SUM);
  counter_.record(MIN_ID + 1, -5);  // total-length fields are signed
  // The sums would exceed the int64 maximum; the expected value shows they stop at the maximum,
  // and the -5 then brings them to MAX_SUM - 5.
  EXPECT_EQ(counter_.packetStats().bytes, MAX_SUM - 5);
  // The second record repeats id MIN_ID, so its length lands in the duplicate bytes as well.
  EXPECT_EQ(counter_.packetStats().duplicateBytes, MAX_SUM);
  auto [interval, global] = report();
  EXPECT_EQ(interval["mi"], MIN_ID);
  // MIN_ID and MIN_ID + 1 were both seen, so the window is two trues.
  EXPECT_EQ(interval["w"], Json::array({true, true}));

  counter_.record(MAX_ID, 1);
  counter_.record(MAX_ID - 1, std::numeric_limits<std::int64_t>::min());
  counter_.record(MAX_ID - 2, std::numeric_limits<std::int64_t>::min());
  // The previous report restarted the interval: 1 plus the int64 minimum is the minimum + 1, and
  // adding the minimum again stops at the minimum instead of wrapping.
  EXPECT_EQ(counter_.packetStats().bytes, std::numeric_limits<std::int64_t>::min());
  std::tie(interval, global) = report();
  EXPECT_EQ(interval["ma"], MAX_ID);
  // The window covers MAX_ID - 2 to MAX_ID and no id beyond the int32 maximum.
  EXPECT_EQ(interval["w"].size(), 3u);
}

}  // namespace
}  // namespace velun

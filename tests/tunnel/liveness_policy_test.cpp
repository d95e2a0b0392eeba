// The liveness and reconnection policy on a fake clock: sequences of events and the
// actions they must lead to.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tunnel/provider/liveness_policy.hpp"
#include "tunnel/provider/sleep_detector.hpp"

namespace velun::tunnel {
namespace {

using namespace std::chrono_literals;
using Action = LivenessPolicy::Action;
using State = LivenessPolicy::State;
using Activity = LivenessPolicy::Activity;

// The three flags are passed by position; the constants' names read them as sent, received and
// relay time stamp, so a time stamp here always comes with the received flag set.
constexpr Activity kNothing{};
constexpr Activity kSent{true, false, false};
constexpr Activity kReceived{false, true, false};
constexpr Activity kTimeStamp{false, true, true};
constexpr Activity kSentAndTimeStamp{true, true, true};

// One step: at `at` (since start) the event happens; the decision must carry `action`,
// leave the policy in `state`, and report reasserting whose text holds `reason` (when
// given) or connected again (when `connected`).
struct Step {
  // An offset from the start of the policy, not an absolute time; the loop adds it to the start
  // time.
  std::chrono::milliseconds at;
  // Each event is wrapped to this one signature, so a single case can mix ticks, failures and
  // answers in one list.
  std::function<LivenessPolicy::Decision(LivenessPolicy&, LivenessPolicy::TimePoint)> event;
  Action action;
  State state;
  // Matched as a substring of the reasserting text, so a short word such as "woke" is enough; null
  // skips the check.
  const char* reason = nullptr;
  // Compared on every step, so a step that leaves it false also asserts that the decision reported
  // no reconnection.
  bool connected = false;
};

// The activity is captured by value, so one call yields an event that can be reused.
auto tick(Activity activity) {
  return [activity](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.tick(now, activity); };
}
auto transportFailed() {
  // The fixed error text lets a case look for "Connection refused" inside the reason.
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.transportFailed(now, "Connection refused"); };
}
auto handshakeFailed() {
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.handshakeFailed(now, "no answer"); };
}
auto handshakeSucceeded() {
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.handshakeSucceeded(now); };
}
auto pathChanged() {
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.pathChanged(now, "the network changed"); };
}
auto woke() {
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.woke(now); };
}
auto answered() {
  return [](LivenessPolicy& p, LivenessPolicy::TimePoint now) { return p.answered(now); };
}

// Each case runs on a fresh policy, so no state carries over from one case to the next.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(LivenessPolicy, EventSequencesLeadToTheirActions) {
  // With sends and no answer since the start, the policy stays connected at 10 s and rebuilds at
  // 11 s, naming 11 s of silence. Probing still holds at 13 s and gives way to a handshake at 14
  // s, so the default probe window ends after 2 s and no later than 3 s. When time stamps stop
  // after 1 s, the rebuild at 11 s names 10 s. Silence is therefore counted from the last time
  // stamp, or from the start when there was none.
  const Case cases[] = {
      {"time stamps keep an idle tunnel connected",
       {{1s, tick(kTimeStamp), Action::none, State::connected},
        {10s, tick(kTimeStamp), Action::none, State::connected},
        {19s, tick(kTimeStamp), Action::none, State::connected}}},
      {"relays that never sent a time stamp are not expected to, while nothing is sent",
       {{20s, tick(kNothing), Action::none, State::connected}}},
      {"sending without answers for the bound rebuilds, then handshakes after the probe window",
       {{1s, tick(kSent), Action::none, State::connected},
        {10s, tick(kSent), Action::none, State::connected},
        {11s, tick(kSent), Action::rebuildTransport, State::probing, "no answer from the relays for 11 s"},
        {13s, tick(kSent), Action::none, State::probing},
        {14s, tick(kNothing), Action::handshake, State::handshaking, "no answer from the relays for 11 s"}}},
      {"time stamps that stop count as silence even with no traffic",
       {{1s, tick(kTimeStamp), Action::none, State::connected},
        {10s, tick(kNothing), Action::none, State::connected},
        {11s, tick(kNothing), Action::rebuildTransport, State::probing, "no answer from the relays for 10 s"}}},
      {"data without time stamps: the time stamps are named",
       {{1s, tick(kTimeStamp), Action::none, State::connected},
        {5s, tick(kReceived), Action::none, State::connected},
        {11s, tick(kReceived), Action::rebuildTransport, State::probing, "no time stamp from the relays for 10 s"}}},
      {"an answer after the rebuild is connected again",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing, "the transport failed: Connection refused"},
        {500ms, tick(kSentAndTimeStamp), Action::none, State::probing},  // flags from before the failure
        {1s, answered(), Action::none, State::connected, nullptr, true},
        {12s, tick(kSentAndTimeStamp), Action::none, State::connected}}},
      {"a second transport error right after the rebuild goes to a handshake",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {10ms, transportFailed(), Action::handshake, State::handshaking, "the transport failed"},
        {20ms, transportFailed(), Action::none, State::handshaking}}},
      {"failed handshakes back off 1, 2, 4 s and the reason says when",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {3s, tick(kNothing), Action::handshake, State::handshaking},
        {4s, handshakeFailed(), Action::none, State::backingOff, "next attempt in 1 s"},
        {4500ms, tick(kNothing), Action::none, State::backingOff},
        {5s, tick(kNothing), Action::handshake, State::handshaking},
        {6s, handshakeFailed(), Action::none, State::backingOff, "next attempt in 2 s"},
        {7s, tick(kNothing), Action::none, State::backingOff},
        {8s, tick(kNothing), Action::handshake, State::handshaking},
        {9s, handshakeFailed(), Action::none, State::backingOff, "next attempt in 4 s"},
        {13s, tick(kNothing), Action::handshake, State::handshaking},
        {14s, handshakeSucceeded(), Action::none, State::connected, nullptr, true}}},
      {"relays that answer during the back-off end it at once",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {10ms, transportFailed(), Action::handshake, State::handshaking},
        {20ms, handshakeFailed(), Action::none, State::backingOff},
        {500ms, answered(), Action::none, State::connected, nullptr, true}}},
      {"a path change during the back-off tries at once",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {10ms, transportFailed(), Action::handshake, State::handshaking},
        {20ms, handshakeFailed(), Action::none, State::backingOff},
        {100ms, pathChanged(), Action::handshake, State::handshaking}}},
      {"a path change rebuilds and reasserts until the relays answer",
       {{0ms, pathChanged(), Action::rebuildTransport, State::probing, "the network changed"},
        {800ms, answered(), Action::none, State::connected, nullptr, true}}},
      {"a wake probes at once, without waiting for the bound",
       {{1s, tick(kTimeStamp), Action::none, State::connected},
        {1100ms, woke(), Action::rebuildTransport, State::probing, "the machine woke from sleep"},
        {4100ms, tick(kNothing), Action::handshake, State::handshaking, "woke"}}},
      {"a wake during the back-off handshakes at once",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {10ms, transportFailed(), Action::handshake, State::handshaking},
        {20ms, handshakeFailed(), Action::none, State::backingOff},
        {30ms, woke(), Action::handshake, State::handshaking, "woke"}}},
      {"transport errors while a handshake runs change nothing",
       {{0ms, transportFailed(), Action::rebuildTransport, State::probing},
        {10ms, transportFailed(), Action::handshake, State::handshaking},
        {20ms, pathChanged(), Action::none, State::handshaking},
        {30ms, woke(), Action::none, State::handshaking}}},
  };
  // In the back-off case the failures at 4, 6 and 9 s lead to handshakes at 5, 8 and 13 s, and the
  // ticks in between (4.5 s, 7 s) return nothing. Path changes and wakes cut a back-off short, but
  // during a handshake they change nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivenessPolicy policy;
    // One hour past the clock's epoch gives every case the same fixed base, to which each step's
    // offset is added.
    const LivenessPolicy::TimePoint started{std::chrono::hours(1)};
    // The policy must be started before any event; this moment is where silence is first measured,
    // which is why the sending case names 11 s at 11 s.
    policy.start(started);
    for (const Step& step : c.steps) {
      // Tags any failure with the step's offset in milliseconds.
      SCOPED_TRACE(step.at.count());
      const LivenessPolicy::Decision decision = step.event(policy, started + step.at);
      // Comparing names rather than enum values makes a mismatch print readable names.
      EXPECT_EQ(to_string(decision.action), to_string(step.action));
      EXPECT_EQ(to_string(policy.state()), to_string(step.state));
      if (step.reason) {
        // A step with a reason also requires that reasserting text exists; ASSERT ends the case
        // before the dereference below when it is missing.
        ASSERT_TRUE(decision.reasserting.has_value());
        EXPECT_NE(decision.reasserting->find(step.reason), std::string::npos) << *decision.reasserting;
      }
      EXPECT_EQ(decision.connectedAgain, step.connected);
    }
  }
}

// Two transport failures at the same instant bring the policy to a handshake. Each failed
// handshake is then timed by stepping a one-second tick until the next handshake is due. The waits
// show a back-off that starts at 1 s, doubles and is capped at 30 s, and a handshake is still due
// after nine failures.
TEST(LivenessPolicy, BackoffDoublesUpToItsLimitAndNeverGivesUp) {
  LivenessPolicy policy;
  LivenessPolicy::TimePoint now{std::chrono::hours(1)};
  policy.start(now);
  // The first failure only rebuilds and enters probing; the second one, inside the probe window,
  // starts the handshake.
  policy.transportFailed(now, "x");
  ASSERT_EQ(policy.transportFailed(now, "x").action, Action::handshake);
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    policy.handshakeFailed(now, "no answer");
    // Read right after the failure, so it should be the end of the back-off; the check below holds
    // it no later than the tick that fired.
    const auto retry = policy.nextDeadline(now);
    // The tick comes every second; step through the ticks until the handshake is due.
    long waited = 0;
    while (true) {
      now += 1s;
      ++waited;
      if (policy.tick(now, kNothing).action == Action::handshake) break;
      // Bounds the loop at 100 ticks, so a policy that stopped retrying fails the test instead of
      // hanging it.
      ASSERT_LT(waited, 100);
    }
    waits.push_back(waited);
    EXPECT_LE(retry, now);
  }
  // Counted in whole ticks: 16 s doubled would be 32 s, which the cap holds at 30 s.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
}

TEST(LivenessPolicy, NextDeadlineIsTheEarlierOfTickAndStateDeadline) {
  LivenessOptions options;
  options.tick = 1s;
  // A probe window shorter than the tick shows which of the two deadlines is taken.
  options.probeWindow = 300ms;
  LivenessPolicy policy(options);
  const LivenessPolicy::TimePoint now{std::chrono::hours(1)};
  policy.start(now);
  // While connected, the only deadline is the next tick, 1 s away.
  EXPECT_EQ(policy.nextDeadline(now), now + 1s);
  policy.transportFailed(now, "x");
  // While probing, the 300 ms window ends before the 1 s tick, so the earlier one wins.
  EXPECT_EQ(policy.nextDeadline(now), now + 300ms);
}

TEST(SleepDetector, NoticesOnlyAGrowthOfTheTimeAsleep) {
  std::chrono::nanoseconds asleep = 5s;  // asleep before the tunnel started: not a wake
  // The detector reads time asleep through this function, so the test moves the value by hand;
  // with 2 s as the second argument, the 100 ms growth below goes unreported and the 40 s growth
  // is reported.
  SleepDetector detector([&] { return asleep; }, 2s);
  // The first check takes the 5 s already present as its baseline.
  EXPECT_FALSE(detector.check());
  asleep += 100ms;  // the clocks drift apart a little: not a sleep
  EXPECT_FALSE(detector.check());
  asleep += 40s;
  const auto slept = detector.check();
  ASSERT_TRUE(slept.has_value());
  // Exactly 40 s, not 40.1 s, because the earlier check had already moved the baseline to 5.1 s.
  EXPECT_EQ(*slept, 40s);
  // The baseline now stands at 45.1 s, so with no further growth nothing is reported.
  EXPECT_FALSE(detector.check());
}

}  // namespace
}  // namespace velun::tunnel

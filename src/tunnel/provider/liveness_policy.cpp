/*
 * Decides when the running tunnel must recover, from flags and times passed in by the provider.
 * tick() folds the sent, received and time-stamp flags into times and, while connected, starts a
 * probe when the silence bound is reached; transportFailed, pathChanged, woke and renewKeys
 * escalate according to the current state. Every escalation goes through probe() or
 * beginHandshake(), which both end in reassert(), so reason_ always holds the last reason reported
 * and later timeouts reuse it. answered() and handshakeSucceeded() return to connected;
 * handshakeFailed() schedules the retry with a doubling backoff.
 */
#include "tunnel/provider/liveness_policy.hpp"

#include <algorithm>

namespace velun::tunnel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string wholeSeconds(LivenessPolicy::Clock::duration elapsed) {
  // Rounded to the nearest second, never below one: "for 0 s" would read as a fault.
  const auto ms = duration_cast<milliseconds>(elapsed).count();
  // Adds 500 before dividing to round: 1499 ms gives 1 s, 2500 ms gives 3 s, 200 ms gives 0 and is
  // raised to 1.
  return std::to_string(std::max<long long>(1, (ms + 500) / 1000)) + " s";
}

}  // namespace

// The backoff starts at firstBackoff and only grows through handshakeFailed().
LivenessPolicy::LivenessPolicy(LivenessOptions options) : options_(options), backoff_(options.firstBackoff) {}

// Resets every timer and the backoff, so a tunnel with new keys starts with no old silence counted
// against it.
void LivenessPolicy::start(TimePoint now) {
  state_ = State::connected;
  lastReceived_ = now;
  lastTimeStamp_ = now;
  unansweredSince_.reset();
  timeStampsSeen_ = false;
  backoff_ = options_.firstBackoff;
  reason_.clear();
}

LivenessPolicy::Decision LivenessPolicy::tick(TimePoint now, Activity activity) {
  // Time stamps are recorded even while recovering; they only matter once the state is connected
  // again.
  if (activity.timeStamp) {
    lastTimeStamp_ = now;
    timeStampsSeen_ = true;
  }
  // While recovering only answered() ends it: these flags may predate the failure.
  if (activity.received && !recovering()) {
    lastReceived_ = now;
    unansweredSince_.reset();
  } else if (activity.sent && !activity.received && !unansweredSince_) {
    unansweredSince_ = now;
  }

  switch (state_) {
    case State::connected:
      if (unansweredSince_ && now - *unansweredSince_ >= options_.silenceBound) {
        // The reported span runs from the last answer, so it can exceed silenceBound.
        return probe(now, "no answer from the relays for " + wholeSeconds(now - lastReceived_));
      }
      // Time stamps are watched only after one has arrived, so relays that never send them never
      // trigger this.
      if (timeStampsSeen_ && now - lastTimeStamp_ >= options_.silenceBound) {
        return probe(now, now - lastReceived_ >= options_.silenceBound
                              ? "no answer from the relays for " + wholeSeconds(now - lastReceived_)
                              : "no time stamp from the relays for " + wholeSeconds(now - lastTimeStamp_));
      }
      return {};
    case State::probing:
      // Probing ends in a handshake only by time here; an answer ends it earlier through
      // answered().
      if (now >= probeUntil_) return beginHandshake(reason_);
      return {};
    case State::backingOff:
      if (now >= retryAt_) return beginHandshake(reason_);
      return {};
    // Only handshakeSucceeded() or handshakeFailed() leave this state.
    case State::handshaking: return {};
  }
  return {};
}

LivenessPolicy::Decision LivenessPolicy::answered(TimePoint now) {
  lastReceived_ = now;
  lastTimeStamp_ = now;
  unansweredSince_.reset();
  // While connected an answer only refreshes the times.
  if (!recovering()) return {};
  // A handshake still running finishes on its own; its keys are then simply newer.
  state_ = State::connected;
  backoff_ = options_.firstBackoff;
  reason_.clear();
  Decision decision;
  decision.connectedAgain = true;
  return decision;
}

LivenessPolicy::Decision LivenessPolicy::transportFailed(TimePoint now, std::string_view what) {
  switch (state_) {
    case State::connected: return probe(now, "the transport failed: " + std::string(what));
    // The rebuilt transport fails too: the relay is not there for these keys.
    case State::probing: return beginHandshake("the transport failed: " + std::string(what));
    case State::handshaking:
    case State::backingOff: return {};
  }
  return {};
}

LivenessPolicy::Decision LivenessPolicy::pathChanged(TimePoint now, std::string_view why) {
  switch (state_) {
    case State::connected:
    case State::probing: return probe(now, std::string(why));
    case State::backingOff:
      // A new network deserves a try at once.
      backoff_ = options_.firstBackoff;
      // Keeps the reason of the failed recovery rather than the path-change text.
      return beginHandshake(reason_);
    case State::handshaking: return {};
  }
  return {};
}

LivenessPolicy::Decision LivenessPolicy::woke(TimePoint now) {
  const std::string why = "the machine woke from sleep";
  switch (state_) {
    case State::connected:
    case State::probing: return probe(now, why);
    case State::backingOff:
      backoff_ = options_.firstBackoff;
      return beginHandshake(why);
    case State::handshaking: return {};
  }
  return {};
}

LivenessPolicy::Decision LivenessPolicy::handshakeSucceeded(TimePoint now) {
  const bool wasRecovering = recovering();
  start(now);
  Decision decision;
  // A handshake from the connected state (key renewal moves to handshaking first) also counts as
  // recovering, so this is false only when called outside a recovery.
  decision.connectedAgain = wasRecovering;
  return decision;
}

LivenessPolicy::Decision LivenessPolicy::handshakeFailed(TimePoint now, std::string_view why) {
  if (state_ != State::handshaking) return {};
  state_ = State::backingOff;
  // The wait uses the backoff before doubling: the first failures retry after 1, 2, 4 s and so on,
  // until the 30 s cap with the default options.
  retryAt_ = now + backoff_;
  const std::string next = wholeSeconds(backoff_);
  backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
  Decision decision;
  // The message names the wait just scheduled, not the doubled value stored for next time.
  decision.reasserting = reason_ + "; new handshake failed (" + std::string(why) + "), next attempt in " + next;
  return decision;
}

LivenessPolicy::Decision LivenessPolicy::renewKeys() {
  // A handshake already running will bring new keys anyway.
  if (state_ == State::handshaking) return {};
  return beginHandshake("renewing the keys: every packet number is used");
}

LivenessPolicy::TimePoint LivenessPolicy::nextDeadline(TimePoint now) const {
  // With tick 1 s and probeUntil_ 0.4 s ahead, the deadline is 0.4 s ahead, so the probe timeout
  // is not missed by up to a tick.
  const TimePoint tick = now + options_.tick;
  switch (state_) {
    case State::probing: return std::min(tick, probeUntil_);
    case State::backingOff: return std::min(tick, retryAt_);
    default: return tick;
  }
}

LivenessPolicy::Decision LivenessPolicy::probe(TimePoint now, std::string reason) {
  state_ = State::probing;
  probeUntil_ = now + options_.probeWindow;
  // Clears the unanswered time so the new transport is judged only on what happens after the
  // rebuild.
  unansweredSince_.reset();
  return reassert(Action::rebuildTransport, std::move(reason));
}

LivenessPolicy::Decision LivenessPolicy::beginHandshake(std::string reason) {
  state_ = State::handshaking;
  return reassert(Action::handshake, std::move(reason));
}

LivenessPolicy::Decision LivenessPolicy::reassert(Action action, std::string reason) {
  // Stored so a probe timeout or backoff retry can repeat it without being told again.
  reason_ = std::move(reason);
  Decision decision;
  decision.action = action;
  decision.reasserting = reason_;
  return decision;
}

std::string_view to_string(LivenessPolicy::State state) {
  switch (state) {
    case LivenessPolicy::State::connected: return "connected";
    case LivenessPolicy::State::probing: return "probing";
    case LivenessPolicy::State::handshaking: return "handshaking";
    case LivenessPolicy::State::backingOff: return "backingOff";
  }
  // Reached only with a value outside the enumeration.
  return "connected";
}

std::string_view to_string(LivenessPolicy::Action action) {
  switch (action) {
    case LivenessPolicy::Action::none: return "none";
    case LivenessPolicy::Action::rebuildTransport: return "rebuildTransport";
    case LivenessPolicy::Action::handshake: return "handshake";
  }
  return "none";
}

}  // namespace velun::tunnel

#pragma once
// When the running tunnel must recover, and how, without I/O: events and the time go
// in, the action to take and the next deadline come out. The provider carries out the
// actions (rebuild the transport, run a handshake) and reports how they went.
//
//   connected ──silence / transport error / path change / wake──▶ probing
//   probing   ──an answer──▶ connected
//   probing   ──no answer within probeWindow, or another transport error──▶ handshaking
//   handshaking ──succeeded──▶ connected        ──failed──▶ backingOff
//   backingOff  ──retry time (1, 2, 4 … 30 s), path change or wake──▶ handshaking
//
// Probing rebuilds the transport with the same keys; handshaking brings new keys.
// "Silence" is nothing received for silenceBound since the tunnel first sent something
// unanswered, or no time stamp for silenceBound once the relays have sent one.
//
// The packet path only raises flags (sent, received, time stamp); tick() turns them
// into times. While recovering, the packet path calls answered() for the first answer
// from the relays, which ends the recovery at once; the flags of a tick may predate
// the failure and never end it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velun::tunnel {

struct LivenessOptions {
  std::chrono::milliseconds silenceBound{std::chrono::seconds(10)};
  // How long a rebuilt transport may stay unanswered before new keys are sought. The
  // relays send a time stamp about once a second.
  std::chrono::milliseconds probeWindow{std::chrono::seconds(3)};
  std::chrono::milliseconds firstBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxBackoff{std::chrono::seconds(30)};
  // How often the provider samples the flags and checks for sleep.
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
};

class LivenessPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class State { connected, probing, handshaking, backingOff };
  enum class Action { none, rebuildTransport, handshake };

  struct Decision {
    Action action = Action::none;
    // Set: report reasserting with this reason. connectedAgain: report connected.
    std::optional<std::string> reasserting;
    bool connectedAgain = false;
  };

  struct Activity {
    bool sent = false;
    bool received = false;
    bool timeStamp = false;
  };

  explicit LivenessPolicy(LivenessOptions options = {});

  // The tunnel is up with fresh keys.
  void start(TimePoint now);

  // What the packet path saw since the last tick (and now: the time of the tick).
  Decision tick(TimePoint now, Activity activity);
  // The relays answered (called at once while recovering, so recovery ends promptly).
  Decision answered(TimePoint now);
  Decision transportFailed(TimePoint now, std::string_view what);
  // A rebuild that the network calls for (a new path, the relay's periodic switch).
  Decision pathChanged(TimePoint now, std::string_view why);
  Decision woke(TimePoint now);
  Decision handshakeSucceeded(TimePoint now);
  Decision handshakeFailed(TimePoint now, std::string_view why);
  // The keys are used up (every packet number sent): new ones, now.
  Decision renewKeys();

  State state() const { return state_; }
  bool recovering() const { return state_ != State::connected; }
  // When tick() must run next at the latest.
  TimePoint nextDeadline(TimePoint now) const;
  std::chrono::milliseconds currentBackoff() const { return backoff_; }

 private:
  Decision probe(TimePoint now, std::string reason);
  Decision beginHandshake(std::string reason);
  Decision reassert(Action action, std::string reason);

  LivenessOptions options_;
  State state_ = State::connected;
  TimePoint lastReceived_{};
  // The first tick with something sent and nothing received since the last answer.
  std::optional<TimePoint> unansweredSince_;
  TimePoint lastTimeStamp_{};
  bool timeStampsSeen_ = false;
  TimePoint probeUntil_{};
  TimePoint retryAt_{};
  std::chrono::milliseconds backoff_;
  std::string reason_;
};

std::string_view to_string(LivenessPolicy::State state);
std::string_view to_string(LivenessPolicy::Action action);

}  // namespace velun::tunnel

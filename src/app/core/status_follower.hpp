#pragma once
// Follows velund's status on a worker thread of its own: subscribes on the control
// socket, hands every status (the first one at once) to the listener, and when velund
// is not there or goes away, says so and tries again. Every wait is bounded, so
// stop() (and the destructor) returns within about one poll interval.
//
// The listeners run on the worker thread: a window forwards them to its own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/core/packet_tunnel_provider_client.hpp"

namespace velun::app {

class StatusFollower {
 public:
  using StatusListener = std::function<void(const VpnStatusView&)>;
  using UnreachableListener = std::function<void(std::error_code)>;

  struct Timing {
    std::chrono::milliseconds connect{1000};  // connecting and subscribing
    std::chrono::milliseconds poll{250};      // longest wait before stop() is noticed
    std::chrono::milliseconds retry{1000};    // pause before trying velund again
  };

  StatusFollower(std::string socketPath, StatusListener onStatus, UnreachableListener onUnreachable);
  StatusFollower(std::string socketPath, StatusListener onStatus, UnreachableListener onUnreachable, Timing timing);
  ~StatusFollower();
  StatusFollower(const StatusFollower&) = delete;
  StatusFollower& operator=(const StatusFollower&) = delete;

  void start();
  void stop();

 private:
  void run();
  void follow();
  bool pause(std::chrono::milliseconds duration);  // false when stopping

  std::string socketPath_;
  StatusListener onStatus_;
  UnreachableListener onUnreachable_;
  Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// The status part of a subscription reply or event; none when it has none.
std::optional<VpnStatusView> statusViewOf(const nlohmann::json& body);

}  // namespace velun::app

/*
 * Runs connect, subscribe and read in a loop on one worker thread, and calls both listeners from
 * that thread. Each failure goes to the unreachable listener and is followed by a pause of
 * timing_.retry before the next try. stop() sets stopping_ under mutex_ and notifies wake_, so a
 * pause ends at once and the read loop sees the flag within one poll timeout. start() must be
 * called for anything to run. Calling stop() before start(), or calling it twice, does no harm
 * because it joins only a joinable worker.
 */
#include "app/core/status_follower.hpp"

#include "daemon/control_client.hpp"

namespace velun::app {

// A body that is not an object, or whose "status" is missing or not an integer, gives no view.
// Otherwise the view keeps the whole body as its details.
std::optional<VpnStatusView> statusViewOf(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto status = body.find("status");
  if (status == body.end() || !status->is_number_integer()) return std::nullopt;
  return VpnStatusView{status->get<int>(), body};
}

StatusFollower::StatusFollower(std::string socketPath, StatusListener onStatus, UnreachableListener onUnreachable)
    : StatusFollower(std::move(socketPath), std::move(onStatus), std::move(onUnreachable), Timing{}) {}

StatusFollower::StatusFollower(std::string socketPath, StatusListener onStatus, UnreachableListener onUnreachable,
                               Timing timing)
    : socketPath_(std::move(socketPath)),
      onStatus_(std::move(onStatus)),
      onUnreachable_(std::move(onUnreachable)),
      timing_(timing) {}

StatusFollower::~StatusFollower() { stop(); }

void StatusFollower::start() {
  // A start() while the worker is still joinable is ignored, so it never creates a second thread.
  if (worker_.joinable()) return;
  stopping_ = false;
  worker_ = std::thread([this] { run(); });
}

void StatusFollower::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Setting the flag while holding the mutex keeps pause() from checking the predicate, missing
    // the notify, and then sleeping for the whole duration.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool StatusFollower::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns true only when stopping_ became true, so pause returns false
  // and run() ends without another attempt.
  return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void StatusFollower::run() {
  while (!stopping_) {
    follow();
    if (!pause(timing_.retry)) return;
  }
}

void StatusFollower::follow() {
  auto client = daemon::ControlClient::connect(socketPath_, timing_.connect);
  if (!client) {
    onUnreachable_(client.error());
    return;
  }
  Result<nlohmann::json> reply = (*client)->call("subscribe", nlohmann::json::object(), timing_.connect);
  // A reply that arrived but is not {"ok": true} is reported as permission_denied. A failed call
  // passes on its own error.
  if (!reply || !reply->is_object() || !reply->contains("ok") || (*reply)["ok"] != true) {
    onUnreachable_(reply ? std::make_error_code(std::errc::permission_denied) : reply.error());
    return;
  }
  // The subscription reply's "result" carries the current status, so the listener gets one status
  // before any event arrives.
  if (const auto first = statusViewOf(reply->contains("result") ? (*reply)["result"] : nlohmann::json())) {
    onStatus_(*first);
  }
  while (!stopping_) {
    Result<nlohmann::json> message = (*client)->readMessage(timing_.poll);
    if (!message) {
      // A timeout only means no event came within timing_.poll. Continuing lets the loop check
      // stopping_ again.
      if (message.error() == std::errc::timed_out) continue;
      onUnreachable_(message.error());
      return;
    }
    // Messages that are not status events are skipped and do not end the subscription.
    if (!message->is_object() || !message->contains("event") || (*message)["event"] != "status") continue;
    if (const auto status = statusViewOf((*message)["status"])) onStatus_(*status);
  }
}

}  // namespace velun::app

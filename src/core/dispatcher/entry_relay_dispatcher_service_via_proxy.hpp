#pragma once
// Sends one request to the entry relay dispatcher through a dispatcher proxy and
// hands back the decoded reply. The proxy comes from three sources, tried in order:
//   stage 0  the custom proxy: the imported record ("proxyImported") or the one the
//            last stored reply assigned
//   stage 1  the last good record on the first proxy list page ("proxyurl")
//   stage 2  the same on the second page ("proxyurl2")
// A decoded reply ends the attempts whatever its code; after the last stage the
// completion gets the default reply (unknown error) with the last error.
//
// Each request runs on a worker thread of its own; its completion is called exactly
// once, on that thread. Every exchange has a time-out (pages 5 s, POST 60 s), so a
// request always ends; cancel() or destroying the service ends it sooner (the
// completion then receives DispatcherErrc::cancelled). A completion must not destroy
// the service that runs it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/dispatcher/dispatcher_error.hpp"
#include "core/dispatcher/dispatcher_exchange.hpp"
#include "core/dispatcher/dispatcher_service_options.hpp"
#include "core/records/reply0x02_data.hpp"
#include "core/records/request.hpp"

namespace velun {

class Common;

// What a request ended with. A reply without an error came from the dispatcher; the
// default reply comes with the error that ended the last stage.
struct DispatcherOutcome {
  std::optional<Reply0x02Data> reply;
  std::optional<DispatcherError> error;

  bool answered() const { return reply.has_value() && !error.has_value(); }
};

class DispatcherRequestHandle {
 public:
  explicit DispatcherRequestHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const { cancelled_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class EntryRelayDispatcherServiceViaProxy {
 public:
  using Completion = std::function<void(std::optional<Reply0x02Data>, std::optional<DispatcherError>)>;

  static constexpr std::chrono::seconds SYNCHRONOUS_WAIT{10};

  explicit EntryRelayDispatcherServiceViaProxy(std::shared_ptr<Common> common,
                                               DispatcherServiceOptions options = DispatcherServiceOptions::fromEnvironment());
  ~EntryRelayDispatcherServiceViaProxy();
  EntryRelayDispatcherServiceViaProxy(const EntryRelayDispatcherServiceViaProxy&) = delete;
  EntryRelayDispatcherServiceViaProxy& operator=(const EntryRelayDispatcherServiceViaProxy&) = delete;

  // The account name, password and version come from the shared settings. With
  // storeReply, a successful reply is saved (and an imported proxy removed when the
  // reply assigns a custom proxy) before the completion runs.
  DispatcherRequestHandle sendRequest0x02(std::int32_t verificationCode, std::string newPassword,
                                          Request0x02Command command, bool storeReply, Completion completion);

  // Sends and waits at most limit. When the limit passes first the request is
  // cancelled and the outcome holds DispatcherErrc::timedOut.
  DispatcherOutcome sendRequest0x02AndWait(std::int32_t verificationCode, std::string newPassword,
                                           Request0x02Command command, bool storeReply,
                                           std::chrono::milliseconds limit = SYNCHRONOUS_WAIT);

  // Cancels every running request.
  void cancelAll();

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  class Run;

  void reapFinishedJobs();

  std::shared_ptr<Common> common_;
  DispatcherServiceOptions options_;
  std::mutex jobsMutex_;
  std::list<Job> jobs_;
};

}  // namespace velun

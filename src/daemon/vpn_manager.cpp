/*
 * Runs the tunnel lifecycle on one executor. VpnManager owns at most one Session at a time, each
 * tagged with an increasing generation, and the Session is the ProviderHost the provider calls
 * back into. Deferred callbacks compare generations so that stale ones do nothing. start and
 * resume go through startRun, which creates the TUN flow, the session and the provider; beginStop
 * and finishStop tear them down, reapply protection, and then restart, schedule a retry with
 * doubling delay, or go idle. Every status change reaches subscribed observers through setStatus
 * and notify.
 */
#include "daemon/vpn_manager.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "daemon/control_protocol.hpp"
#include "daemon/log.hpp"

namespace velun::daemon {
namespace {

// Starting and stopping a tunnel (handshake, nftables batches, JSON) leaves freed
// heap behind that the allocator would keep for reuse; the daemon hands it back.
void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace

// The host side of one tunnel run, from start to the end of its stop. Calls
// from a provider whose run has ended are ignored.
class VpnManager::Session final : public ProviderHost {
 public:
  // Both timers run on the manager's executor, so their handlers never run alongside the manager's
  // own code.
  Session(VpnManager& manager, std::uint64_t generation, std::unique_ptr<platform::PacketFlow> flow)
      : manager_(manager),
        generation_(generation),
        flow_(std::move(flow)),
        startTimer_(manager.executor_),
        stopTimer_(manager.executor_) {}

  ~Session() override {
    if (pathMonitor_) pathMonitor_->stop();
  }

  // current() turns false as soon as a stop begins, while inRun() stays true until finishStop
  // moves the session out. So during a stop only traffic reports still land, and every other
  // provider call is ignored.
  bool current() const { return manager_.session_.get() == this && !stopping_; }
  bool inRun() const { return manager_.session_.get() == this; }

  boost::asio::any_io_executor executor() override { return manager_.executor_; }
  platform::PacketFlow& packetFlow() override { return *flow_; }

  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings,
                                std::function<void(std::error_code)> completion) override {
    // A session that is not current leaves this default, so its caller hears operation_canceled.
    std::error_code error = std::make_error_code(std::errc::operation_canceled);
    if (current()) {
      const bool applying = settings.has_value();
      // No settings means the tunnel's settings are taken back, so `applying` stays false and the
      // status is left alone.
      error = manager_.deps_.network.apply(link(), settings);
      returnFreedMemory();
      if (error) {
        logLine("applying the network settings failed: ", error.message());
      } else if (applying && manager_.status_.status == VpnStatus::connecting) {
        // Settings applied again while reasserting do not end it: only the provider
        // knows when the relays answer again (setReasserting(false)).
        startTimer_.cancel();
        manager_.retryDelay_ = manager_.options_.retryDelay;
        manager_.setStatus(VpnStatus::connected);
      }
    }
    const auto generation = generation_;
    // The completion is posted, so it never runs inside the provider's own call. The generation
    // check drops it if this run has ended or been replaced meanwhile.
    boost::asio::post(manager_.executor_, [generation, error, completion = std::move(completion), &manager = manager_] {
      // The session may be gone by now; only a current one hears back.
      if (manager.session_ && manager.generation_ == generation && completion) completion(error);
    });
  }

  void setReasserting(bool reasserting, const std::string& reason) override {
    if (!current()) return;
    auto& status = manager_.status_;
    if (!reasserting) {
      // Clearing only takes effect from reasserting; it does not move any other status.
      if (status.status != VpnStatus::reasserting) return;
      status.reason.clear();
      manager_.setStatus(VpnStatus::connected);
      return;
    }
    if (status.status != VpnStatus::connected && status.status != VpnStatus::reasserting) return;
    // A repeated reason does nothing. A new reason while already reasserting notifies directly,
    // because setStatus would skip an unchanged status.
    if (status.status == VpnStatus::reasserting && status.reason == reason) return;
    logLine("reasserting: ", reason);
    status.reason = reason;
    if (status.status == VpnStatus::reasserting) {
      manager_.notify();
    } else {
      manager_.setStatus(VpnStatus::reasserting);
    }
  }

  void cancelTunnelWithError(std::optional<std::string> reason) override {
    if (!current()) return;
    manager_.status_.lastFailure = reason.value_or("the tunnel provider cancelled the tunnel");
    logLine("tunnel cancelled: ", manager_.status_.lastFailure);
    manager_.beginStop(StopReason::providerFailed);
  }

  void watchNetworkPath(std::function<void(const platform::PathStatus&)> onPathUpdate) override {
    // Without a monitor factory, path watching is silently unavailable.
    if (!current() || !manager_.deps_.pathMonitors) return;
    // A second call replaces the earlier monitor instead of adding another.
    if (pathMonitor_) pathMonitor_->stop();
    const auto generation = generation_;
    auto& manager = manager_;
    pathMonitor_ = manager_.deps_.pathMonitors(
        manager_.executor_, flow_->interfaceName(),
        [&manager, generation, onPathUpdate = std::move(onPathUpdate)](const platform::PathStatus& status) {
          // The callback holds the manager and a generation, not the session, so a monitor that
          // outlives its run stays silent.
          if (manager.session_ && manager.generation_ == generation) onPathUpdate(status);
        });
  }

  void reportSession(const SessionInfo& info) override {
    if (!current()) return;
    manager_.status_.relay = info.relay;
    manager_.status_.exitLocation = info.exitLocation;
    manager_.status_.protocol = info.protocol;
    manager_.notify();
  }

  void reportTraffic(const TrafficInfo& traffic) override {
    // inRun lets the counters keep updating while the run is stopping.
    if (!inRun()) return;
    manager_.status_.bytesIn = traffic.bytesIn;
    manager_.status_.bytesOut = traffic.bytesOut;
    manager_.status_.ping = traffic.ping;
    // Statistics are coalesced: many reports within one interval cause one notification.
    manager_.scheduleStatistics();
  }

  platform::TunnelLink link() const { return {flow_->interfaceIndex(), flow_->interfaceName()}; }

  VpnManager& manager_;
  const std::uint64_t generation_;
  std::unique_ptr<platform::PacketFlow> flow_;
  std::unique_ptr<TunnelProvider> provider_;
  std::shared_ptr<platform::PathMonitor> pathMonitor_;
  boost::asio::steady_timer startTimer_;
  boost::asio::steady_timer stopTimer_;
  // Set by beginStop and never cleared; the session is discarded after its stop.
  bool stopping_ = false;
  // finishStop reads it to decide whether a retry follows: only providerFailed leads to one.
  StopReason stopReason_ = StopReason::userInitiated;
};

// The back-off starts at the configured retry delay and is reset to it by each success or new user
// start.
VpnManager::VpnManager(boost::asio::any_io_executor executor, ManagerDependencies dependencies, ManagerOptions options)
    : executor_(executor),
      deps_(std::move(dependencies)),
      options_(options),
      statisticsTimer_(executor),
      retryTimer_(executor),
      retryDelay_(options.retryDelay) {}

VpnManager::~VpnManager() {
  if (localNetworkWatch_) localNetworkWatch_->stop();
  if (session_) {
    // Leaving without shutdown(): take the settings back at least.
    deps_.network.apply(session_->link(), std::nullopt);
  }
}

// Loads both stores and the wanted marker, then publishes the first status. A configuration that
// cannot be read leaves none, so the idle status is invalid.
std::error_code VpnManager::initialize() {
  auto loaded = deps_.configurations.load();
  std::error_code error;
  if (loaded) {
    configuration_ = std::move(*loaded);
  } else {
    error = loaded.error();
    logLine("the saved tunnel configuration cannot be read: ", error.message());
  }
  if (auto settings = deps_.protection.loadSettings()) {
    settings_ = *settings;
  } else {
    // Lockdown cannot be known: block, the safe side, until the file is fixed or rewritten.
    logLine("velund's settings cannot be read (blocking until they are set again): ", settings.error().message());
    // Lockdown is forced only in memory and is not saved, so a later changeSettings call replaces
    // it.
    settings_.lockdown = true;
  }
  wanted_ = deps_.protection.wanted();
  status_.wanted = wanted_;
  status_.blocking = protectionNow().block;
  setStatus(idleStatus());
  return error;
}

platform::Protection VpnManager::protectionNow() const {
  // Blocking is on under lockdown, or while the tunnel is wanted and the daemon is not shutting
  // down. Example: wanted and shutting down without lockdown gives no block, while lockdown blocks
  // in every case.
  return {settings_.lockdown || (wanted_ && !shuttingDown_), settings_.allowLocalNetwork};
}

void VpnManager::resume() {
  if (!wanted_ && !settings_.autoConnect) return;
  logLine(wanted_ ? "the tunnel was wanted when velund last ran: reconnecting" : "auto-connect: connecting");
  // An auto-connect records the tunnel as wanted first, and gives up if that record cannot be
  // written; a resume of an already wanted tunnel skips the write.
  if (!wanted_ && setWanted(true)) return;
  applyProtection();
  // A run that cannot even start enters the back-off with protection already up.
  if (startRun(false)) scheduleRetry();
}

std::error_code VpnManager::changeSettings(const DaemonSettings& settings) {
  // The file is written first; memory and protection change only if that succeeds.
  if (auto error = deps_.protection.saveSettings(settings)) return error;
  settings_ = settings;
  applyProtection();
  notify();
  return {};
}

std::error_code VpnManager::setWanted(bool wanted) {
  // On disk first: a crash right after the block goes up must still find it wanted.
  if (auto error = deps_.protection.setWanted(wanted)) {
    logLine("cannot record whether the tunnel is wanted: ", error.message());
    return error;
  }
  wanted_ = wanted;
  status_.wanted = wanted;
  // Giving up on the tunnel cancels any pending retry and resets the back-off.
  if (!wanted) {
    retryTimer_.cancel();
    retryDelay_ = options_.retryDelay;
    status_.nextAttempt = 0;
  }
  return {};
}

void VpnManager::applyProtection() {
  const auto protection = protectionNow();
  if (const auto error = deps_.network.setProtection(protection)) {
    logLine("setting the kill switch failed: ", error.message());
  }
  status_.blocking = protection.block;
  // With a tunnel, each application of its settings brings the table up to date.
  watchLocalNetworks(protection.block && protection.allowLocalNetwork && !session_);
}

void VpnManager::watchLocalNetworks(bool watch) {
  if (!watch || !deps_.pathMonitors) {
    if (localNetworkWatch_) localNetworkWatch_->stop();
    localNetworkWatch_.reset();
    return;
  }
  if (localNetworkWatch_) return;
  // The monitor is created with no excluded interface, so a change on any interface reapplies
  // protection.
  localNetworkWatch_ = deps_.pathMonitors(executor_, {}, [this](const platform::PathStatus&) {
    // Not from inside the monitor's own callback: applying may stop the monitor.
    boost::asio::post(executor_, [this] {
      // Checked again when the posted call runs: a session may have started, or the watch may have
      // stopped, in between.
      if (localNetworkWatch_ && !session_) applyProtection();
    });
  });
}

void VpnManager::scheduleRetry() {
  const auto delay = retryDelay_;
  // The wait uses the old delay and the next one doubles, up to retryDelayMax. Example: 2 s and a
  // cap of 60 s give waits of 2, 4, 8, 16, 32, 60, 60 seconds.
  retryDelay_ = std::min(retryDelay_ * 2, options_.retryDelayMax);
  // The shown time is rounded up, so 1500 ms is reported as 2 s.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(delay).count();
  status_.nextAttempt = (deps_.clock ? deps_.clock() : 0) + seconds;
  logLine("the tunnel is wanted but down: traffic stays blocked; next attempt in ", std::to_string(seconds) + " s");
  retryTimer_.expires_after(delay);
  retryTimer_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled timer, an unwanted tunnel, a shutdown or a session that already exists makes the
    // wake-up do nothing.
    if (error || !wanted_ || shuttingDown_ || session_) return;
    status_.nextAttempt = 0;
    if (startRun(false)) scheduleRetry();
  });
  notify();
}

VpnStatus VpnManager::idleStatus() const {
  // Missing or disabled configurations both read as invalid.
  return configuration_ && configuration_->enabled ? VpnStatus::disconnected : VpnStatus::invalid;
}

std::error_code VpnManager::saveConfiguration(TunnelConfiguration configuration) {
  if (auto error = deps_.configurations.save(configuration)) return error;
  configuration_ = std::move(configuration);
  // During a run the status belongs to the session, so only an idle manager shows the new
  // configuration's status.
  if (!session_) setStatus(idleStatus());
  return {};
}

std::error_code VpnManager::removeConfiguration() {
  if (auto error = deps_.configurations.remove()) return error;
  configuration_.reset();
  // Without a configuration there is nothing to reconnect to: like a disconnect.
  if (wanted_) (void)setWanted(false);
  if (session_) {
    if (!session_->stopping_) beginStop(StopReason::configurationRemoved);
  } else {
    applyProtection();
    setStatus(idleStatus());
  }
  return {};
}

std::error_code VpnManager::start(bool replace) {
  // A run that is stopping answers busy rather than alreadyRunning, because a retry will succeed
  // once it ends.
  if (session_ && !replace) return session_->stopping_ ? ControlErrc::busy : ControlErrc::alreadyRunning;
  if (shuttingDown_) return ControlErrc::busy;
  if (!configuration_) return ControlErrc::noConfiguration;
  if (!configuration_->enabled) return ControlErrc::configurationDisabled;
  // Wanted is recorded before protection goes up, so a crash in between is recovered as wanted.
  if (auto error = setWanted(true)) return error;
  if (session_) {
    applyProtection();
    // finishStop sees replacing_ and starts the new run itself, without the status going through
    // an idle state.
    replacing_ = true;
    if (!session_->stopping_) beginStop(StopReason::userInitiated);
    return {};
  }
  // A fresh user start drops any pending retry and restarts the back-off.
  retryTimer_.cancel();
  retryDelay_ = options_.retryDelay;
  status_.nextAttempt = 0;
  applyProtection();
  const auto error = startRun(true);
  if (error) scheduleRetry();
  return error;
}

std::error_code VpnManager::startRun(bool byUser) {
  if (!configuration_ || !configuration_->enabled) {
    status_.lastFailure = "no usable tunnel configuration is saved";
    notify();
    return ControlErrc::noConfiguration;
  }
  auto flow = deps_.packetFlows(executor_, options_.tunNameTemplate);
  if (!flow) {
    status_.lastFailure = "creating the tunnel interface failed: " + flow.error().message();
    logLine(status_.lastFailure);
    notify();
    return flow.error();
  }
  // The generation rises before the session exists, so every callback from an older run now fails
  // its comparison.
  const auto generation = ++generation_;
  // The session takes over keeping the local-network exceptions, so the idle watch is stopped.
  watchLocalNetworks(false);
  session_ = std::make_unique<Session>(*this, generation, std::move(*flow));
  // A retry keeps showing why the last try failed until one succeeds.
  if (byUser) status_.lastFailure.clear();
  status_.reason.clear();
  status_.relay.clear();
  status_.exitLocation.clear();
  status_.protocol.clear();
  status_.bytesIn = status_.bytesOut = 0;
  status_.ping = 0;
  status_.nextAttempt = 0;
  status_.interfaceName = session_->flow_->interfaceName();
  setStatus(VpnStatus::connecting);
  logLine("starting the tunnel on ", status_.interfaceName);

  // The provider is created here, but startTunnel is posted, so the provider first acts after
  // startRun has returned.
  session_->provider_ = deps_.providers(*session_);
  session_->startTimer_.expires_after(options_.startTimeout);
  // The timeout acts only on this run, and only while it is still connecting.
  session_->startTimer_.async_wait([this, generation](const boost::system::error_code& error) {
    if (error || !session_ || generation_ != generation || session_->stopping_) return;
    if (status_.status != VpnStatus::connecting) return;
    status_.lastFailure = "the tunnel did not come up in time";
    logLine(status_.lastFailure);
    beginStop(StopReason::providerFailed);
  });
  // The configuration is copied into the posted call, so a save before it runs does not change
  // what this run starts with.
  boost::asio::post(executor_, [this, generation, configuration = *configuration_] {
    if (session_ && generation_ == generation && !session_->stopping_) session_->provider_->startTunnel(configuration);
  });
  return {};
}

std::error_code VpnManager::stop() {
  // An explicit stop cancels any pending replacement.
  replacing_ = false;
  if (wanted_) {
    if (auto error = setWanted(false)) return error;
  }
  if (!session_) {
    // With no session the stop still lifts the block, unless lockdown keeps it, and shows the idle
    // status.
    applyProtection();
    setStatus(idleStatus());
    notify();
    return {};
  }
  if (session_->stopping_) return {};
  beginStop(StopReason::userInitiated);
  return {};
}

void VpnManager::endRunAfterFault(const std::string& reason) {
  if (!session_ || session_->stopping_) return;
  status_.lastFailure = reason;
  logLine("tunnel cancelled: ", reason);
  beginStop(StopReason::providerFailed);
}

void VpnManager::beginStop(StopReason reason) {
  // Every caller first checks that a session exists and is not already stopping.
  auto& session = *session_;
  session.stopping_ = true;
  session.stopReason_ = reason;
  session.startTimer_.cancel();
  if (session.pathMonitor_) session.pathMonitor_->stop();
  setStatus(VpnStatus::disconnecting);
  const auto generation = session.generation_;
  session.stopTimer_.expires_after(options_.stopTimeout);
  // If the provider never calls its completion, the timer forces finishStop. Whichever of the two
  // comes second finds the generation gone and does nothing.
  session.stopTimer_.async_wait([this, generation](const boost::system::error_code& error) {
    if (error) return;
    logLine("the tunnel provider did not finish stopping in time");
    finishStop(generation);
  });
  session.provider_->stopTunnel(reason, [this, generation] {
    // Posted so that finishStop never runs inside the provider's stopTunnel call.
    boost::asio::post(executor_, [this, generation] { finishStop(generation); });
  });
}

void VpnManager::finishStop(std::uint64_t generation) {
  // This guard makes finishStop run once per generation, whether it is reached from the timer or
  // from the provider.
  if (!session_ || generation_ != generation) return;
  // Moved into a shared_ptr because the posted call below must own it and std::function needs a
  // copyable callable.
  std::shared_ptr<Session> session(std::move(session_));
  session->stopTimer_.cancel();
  if (const auto error = deps_.network.apply(session->link(), std::nullopt)) {
    logLine("taking back the network settings failed: ", error.message());
    if (status_.lastFailure.empty()) status_.lastFailure = "taking back the network settings failed: " + error.message();
  }
  session->flow_->close();
  status_.reason.clear();
  const bool failed = session->stopReason_ == StopReason::providerFailed;
  // Applied after session_ is cleared, so the idle local-network watch can start again.
  applyProtection();
  // The provider may be inside one of its own callbacks: destroy it later.
  boost::asio::post(executor_, [session]() mutable {
    session.reset();
    returnFreedMemory();
  });
  logLine("tunnel stopped");
  // Restart only when a replacement is pending, the tunnel is still wanted and the daemon is not
  // exiting.
  const bool restart = replacing_ && wanted_ && !shuttingDown_;
  replacing_ = false;
  // A replaced run goes from disconnecting straight to connecting: clients that wait
  // for the outcome never see a disconnect that did not happen.
  if (restart) {
    // If the new run cannot start, the status drops to idle and the back-off begins.
    if (startRun(true)) {
      setStatus(idleStatus());
      scheduleRetry();
    }
  } else {
    setStatus(idleStatus());
    // Only provider failures retry on their own; stops by the user, by a removed configuration or
    // by shutdown do not.
    if (failed && wanted_ && !shuttingDown_) scheduleRetry();
  }
  // The waiters are moved out before they are called, so a waiter that adds another waiter or ends
  // the loop finds a consistent list.
  auto waiters = std::move(shutdownWaiters_);
  shutdownWaiters_.clear();
  for (auto& waiter : waiters) waiter();
}

void VpnManager::sendAppMessage(Bytes message, std::function<void(Result<std::optional<Bytes>>)> completion) {
  if (!session_ || session_->stopping_) {
    completion(std::error_code(ControlErrc::notRunning));
    return;
  }
  // Whichever comes first, the answer or the deadline, completes the request.
  auto done = std::make_shared<bool>(false);
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, options_.appMessageTimeout);
  auto shared = std::make_shared<std::function<void(Result<std::optional<Bytes>>)>>(std::move(completion));
  // The wait holds the timer: a provider that drops the completion still gets an answer out.
  timer->async_wait([done, shared, timer](const boost::system::error_code& error) {
    if (error || *done) return;
    *done = true;
    (*shared)(std::error_code(ControlErrc::providerTimeout));
  });
  // The answer is posted, so the caller's completion never runs inside the provider.
  session_->provider_->handleAppMessage(std::move(message), [this, done, timer, shared](std::optional<Bytes> answer) {
    boost::asio::post(executor_, [done, timer, shared, answer = std::move(answer)]() mutable {
      if (*done) return;
      *done = true;
      timer->cancel();
      (*shared)(std::move(answer));
    });
  });
}

int VpnManager::subscribe(Observer observer) {
  // Ids only increase and are never reused, so a late unsubscribe cannot remove a newer observer.
  const int id = nextObserverId_++;
  observers_[id] = std::move(observer);
  return id;
}

void VpnManager::unsubscribe(int id) { observers_.erase(id); }

void VpnManager::setStatus(VpnStatus status) {
  // The since check lets the first call stamp a time and notify even if the status matches.
  // Without a clock, since stays 0, so every call notifies.
  if (status_.status == status && status_.since != 0) return;
  status_.status = status;
  status_.since = deps_.clock ? deps_.clock() : 0;
  notify();
}

void VpnManager::notify() {
  // An observer may unsubscribe while being told.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) {
    if (observers_.contains(id)) observer(status_);
  }
}

void VpnManager::scheduleStatistics() {
  // At most one timer is pending; reports arriving meanwhile only update the fields.
  if (statisticsPending_) return;
  statisticsPending_ = true;
  statisticsTimer_.expires_after(options_.statisticsInterval);
  statisticsTimer_.async_wait([this](const boost::system::error_code& error) {
    statisticsPending_ = false;
    if (!error) notify();
  });
}

void VpnManager::shutdown(std::function<void()> done) {
  // "Wanted" stays on disk: the next start resumes the tunnel.
  shuttingDown_ = true;
  replacing_ = false;
  retryTimer_.cancel();
  // With no session, protection is reapplied at once, which lifts the block unless lockdown is on,
  // and the caller is told immediately.
  if (!session_) {
    applyProtection();
    done();
    return;
  }
  shutdownWaiters_.push_back(std::move(done));
  // If a stop is already under way, the waiter is added and is called when that stop finishes.
  if (!session_->stopping_) beginStop(StopReason::daemonExiting);
}

}  // namespace velun::daemon

#pragma once
// The VPN manager: keeps the saved configuration, starts and stops the tunnel
// through a provider, and owns the status that clients read and subscribe to.
// It is also the host of the running provider (see provider_host.hpp).
//
// The tunnel is "wanted" from the user's start until the user's stop, and that
// survives velund (a file in the state directory). While wanted, the kill switch
// blocks in every state, and a run that fails is retried with a growing pause;
// with lockdown, it blocks also while not wanted. A clean shutdown lifts the
// block (unless lockdown) but keeps "wanted", so that the next start resumes.
//
// All of it runs on one event loop; nothing here is touched from other threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/configuration_store.hpp"
#include "daemon/protection_store.hpp"
#include "daemon/vpn_status.hpp"
#include "platform/linux/network_settings_applier.hpp"
#include "platform/linux/path_monitor.hpp"
#include "tunnel/host/provider_host.hpp"

namespace velun::daemon {

// The provider interface belongs to the tunnel layer; the daemon hosts it.
using tunnel::ProviderFactory;
using tunnel::ProviderHost;
using tunnel::SessionInfo;
using tunnel::StopReason;
using tunnel::TrafficInfo;
using tunnel::TunnelProvider;

using PacketFlowFactory =
    std::function<Result<std::unique_ptr<platform::PacketFlow>>(boost::asio::any_io_executor, const std::string&)>;
using PathMonitorFactory = std::function<std::shared_ptr<platform::PathMonitor>(
    boost::asio::any_io_executor, const std::string& excludedInterface,
    std::function<void(const platform::PathStatus&)>)>;
using Clock = std::function<std::int64_t()>;  // seconds since the epoch

struct ManagerOptions {
  std::string tunNameTemplate = "velun%d";
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds stopTimeout{5000};
  std::chrono::milliseconds appMessageTimeout{5000};
  std::chrono::milliseconds statisticsInterval{1000};
  // Pauses before the next try while the tunnel is wanted but down: doubled each time up to the maximum.
  std::chrono::milliseconds retryDelay{2000};
  std::chrono::milliseconds retryDelayMax{60000};
};

struct ManagerDependencies {
  ConfigurationStore& configurations;
  platform::NetworkSettingsApplier& network;
  ProviderFactory providers;
  PacketFlowFactory packetFlows;
  PathMonitorFactory pathMonitors;  // may be empty: no path updates
  Clock clock;
  ProtectionStore& protection;
};

class VpnManager {
 public:
  using Observer = std::function<void(const StatusSnapshot&)>;

  VpnManager(boost::asio::any_io_executor executor, ManagerDependencies dependencies, ManagerOptions options);
  ~VpnManager();

  // Loads the saved configuration, velund's settings and whether the tunnel is
  // wanted; the status becomes disconnected, or invalid without a configuration.
  // Touches nothing in the system.
  std::error_code initialize();
  // What the kill switch must be now; velund recovers with it before resume().
  platform::Protection protectionNow() const;
  // At start-up: starts the tunnel if it is wanted (velund died or stopped while
  // it was) or when auto-connect is on.
  void resume();

  const DaemonSettings& settings() const { return settings_; }
  std::error_code changeSettings(const DaemonSettings& settings);

  const std::optional<TunnelConfiguration>& configuration() const { return configuration_; }
  std::error_code saveConfiguration(TunnelConfiguration configuration);
  std::error_code removeConfiguration();

  // The user's connect: the tunnel is wanted from now on. With `replace`, a
  // running tunnel is stopped and started again with the saved configuration,
  // the block staying up in between.
  std::error_code start(bool replace = false);
  // The user's disconnect: no longer wanted; the block lifts unless lockdown.
  // Stopping a tunnel that does not run does nothing else.
  std::error_code stop();
  void sendAppMessage(Bytes message, std::function<void(Result<std::optional<Bytes>>)> completion);

  const StatusSnapshot& status() const { return status_; }
  int subscribe(Observer observer);
  void unsubscribe(int id);

  // An exception escaped a handler of the event loop: the running tunnel (if any)
  // stops with the reason as its failure, as if its provider had cancelled it. The
  // tunnel stays wanted, so the block stays and a retry follows.
  void endRunAfterFault(const std::string& reason);

  // Stops the tunnel (if any) for the daemon's exit and calls `done` once everything is undone.
  void shutdown(std::function<void()> done);

 private:
  class Session;
  friend class Session;

  std::error_code startRun(bool byUser);
  std::error_code setWanted(bool wanted);
  void applyProtection();
  void watchLocalNetworks(bool watch);
  void scheduleRetry();
  void setStatus(VpnStatus status);
  void notify();
  void scheduleStatistics();
  void beginStop(StopReason reason);
  void finishStop(std::uint64_t generation);
  VpnStatus idleStatus() const;

  boost::asio::any_io_executor executor_;
  ManagerDependencies deps_;
  ManagerOptions options_;
  std::optional<TunnelConfiguration> configuration_;
  StatusSnapshot status_;
  std::unique_ptr<Session> session_;
  std::uint64_t generation_ = 0;
  std::map<int, Observer> observers_;
  int nextObserverId_ = 1;
  boost::asio::steady_timer statisticsTimer_;
  bool statisticsPending_ = false;
  std::vector<std::function<void()>> shutdownWaiters_;
  DaemonSettings settings_;
  bool wanted_ = false;
  bool shuttingDown_ = false;
  bool replacing_ = false;  // a new run starts as soon as the current one has stopped
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_;
  // While blocking without a tunnel and the local network is allowed: a change of
  // network brings new local networks into the table.
  std::shared_ptr<platform::PathMonitor> localNetworkWatch_;
};

}  // namespace velun::daemon

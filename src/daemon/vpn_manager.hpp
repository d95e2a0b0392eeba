#pragma once
// The VPN manager: keeps the saved configuration, starts and stops the tunnel
// through a provider, and owns the status that clients read and subscribe to.
// It is also the host of the running provider (see tunnel_provider.hpp).
//
// All of it runs on one event loop; nothing here is touched from other threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/configuration_store.hpp"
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
};

struct ManagerDependencies {
  ConfigurationStore& configurations;
  platform::NetworkSettingsApplier& network;
  ProviderFactory providers;
  PacketFlowFactory packetFlows;
  PathMonitorFactory pathMonitors;  // may be empty: no path updates
  Clock clock;
};

class VpnManager {
 public:
  using Observer = std::function<void(const StatusSnapshot&)>;

  VpnManager(boost::asio::any_io_executor executor, ManagerDependencies dependencies, ManagerOptions options);
  ~VpnManager();

  // Loads the saved configuration; the status becomes disconnected, or invalid without one.
  std::error_code initialize();

  const std::optional<TunnelConfiguration>& configuration() const { return configuration_; }
  std::error_code saveConfiguration(TunnelConfiguration configuration);
  std::error_code removeConfiguration();

  std::error_code start();
  // Stopping a tunnel that does not run does nothing.
  std::error_code stop();
  void sendAppMessage(Bytes message, std::function<void(Result<std::optional<Bytes>>)> completion);

  const StatusSnapshot& status() const { return status_; }
  int subscribe(Observer observer);
  void unsubscribe(int id);

  // Stops the tunnel (if any) for the daemon's exit and calls `done` once everything is undone.
  void shutdown(std::function<void()> done);

 private:
  class Session;
  friend class Session;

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
};

}  // namespace velun::daemon

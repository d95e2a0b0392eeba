// velund: the root daemon that keeps the tunnel configuration, starts and stops
// the tunnel, applies its network settings and answers the control socket.
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <cstdio>

#include "daemon/control_server.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/log.hpp"
#include "daemon/protection_store.hpp"
#include "daemon/service_notify.hpp"
#include "daemon/stand_in_provider.hpp"
#include "daemon/state_directory.hpp"
#include "daemon/vpn_manager.hpp"
#include "platform/linux/atomic_file.hpp"
#include "platform/linux/local_networks.hpp"
#include "platform/linux/netlink_socket.hpp"
#include "platform/linux/resolv_conf_file_dns.hpp"
#include "platform/linux/resolvconf_dns.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/linux/routing_mark.hpp"
#include "platform/linux/state_directory_lock.hpp"
#include "platform/linux/tun_device.hpp"
#include "tunnel/provider/tunnel_dependencies.hpp"

// The process environment, walked in main to copy every entry for the option parser.
extern char** environ;

namespace velun::daemon {
namespace {

// Returns nullopt for an index of zero or less, or for one the kernel does not know. It is handed
// to the network environment as its lookup from interface index to name.
std::optional<std::string> interfaceNameOf(int index) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return std::nullopt;
  return std::string(name);
}

// The order matters: check the directory, take its lock, and only then touch the system. The
// network layer is built next, then either the removal path or the manager, crash recovery, the
// control server and the event loop.
int run(const DaemonOptions& options) {
  namespace platform = velun::platform;
  // A non-empty error code converts to true, so this branch runs only when the directory cannot be
  // used.
  if (std::string problem; preparePrivateDirectory(options.stateDirectory, problem)) {
    logLine("the state directory cannot be used: ", problem);
    return 1;
  }
  // Before anything in the directory or the system is touched: one velund per state directory.
  auto lock = platform::StateDirectoryLock::take(options.stateDirectory);
  if (!lock) {
    // try_again means another process holds the lock. Its pid is added only when the holder can be
    // read, otherwise the message leaves it out.
    if (lock.error() == std::errc::resource_unavailable_try_again) {
      const auto holder = platform::StateDirectoryLock::holder(options.stateDirectory);
      logLine("another velund" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
              " owns the state directory " + options.stateDirectory + "; not starting");
    } else {
      logLine("cannot lock the state directory: ", lock.error().message());
    }
    return 1;
  }
  boost::asio::io_context io;

  auto netlink = platform::NetlinkSocket::open();
  if (!netlink) {
    logLine("cannot open rtnetlink: ", netlink.error().message());
    return 1;
  }
  platform::NftablesFirewall firewall;
  platform::ProcSysctl sysctl;
  platform::ResolvedDns resolved(platform::makeSdBusResolved());
  platform::ResolvconfDns resolvconf;
  platform::ResolvConfFileDns resolvConfFile(options.resolvConfPath, options.stateDirectory + "/resolv.conf.backup");
  platform::AppliedStateStore appliedState(options.stateDirectory + "/applied-state.json");
  // The environment holds references to the firewall, sysctl, DNS backends and applied-state store
  // above. All of them must outlive `network` and everything built on it below, which they do as
  // locals of this function.
  platform::NetworkEnvironment environment{**netlink, firewall, sysctl, {&resolved, &resolvconf, &resolvConfFile},
                                           std::nullopt, appliedState, interfaceNameOf, platform::localIpv4Networks};
  // "auto" leaves onlyDnsBackend unset; any other value restricts the environment to the backend
  // it names.
  if (options.dnsBackend != "auto") environment.onlyDnsBackend = options.dnsBackend;
  platform::NetworkSettingsApplier network(environment);

  // Removal mode runs recover with a default Protection and then removes the nftables table. It
  // returns without creating the manager, the server or the event loop.
  if (options.removeProtection) {
    // The package goes away: its protection must not outlive it, lockdown or not.
    const auto error = network.recover(platform::Protection{});
    if (error) logLine("taking back velund's network settings failed: ", error.message());
    // A failure to remove the table exits with 1 no matter what recover did. Otherwise the exit
    // code follows recover's result.
    if (const auto tableError = firewall.run(platform::removalScript())) {
      logLine("removing velund's nftables table failed: ", firewall.lastError());
      return 1;
    }
    logLine("velund's protection and network settings are removed");
    return error ? 1 : 0;
  }

  ConfigurationStore configurations(options.stateDirectory + "/tunnel-configuration.json");
  ProtectionStore protection(options.stateDirectory);
  ManagerOptions managerOptions;
  managerOptions.tunNameTemplate = options.tunNameTemplate;
  managerOptions.startTimeout = options.startTimeout;
  managerOptions.retryDelay = options.retryDelay;
  // Captures `options` by reference, which stays valid for as long as run executes.
  const auto tunnelDependencies = [executor = io.get_executor(), &options] {
    auto dependencies = tunnel::daemonTunnelDependencies(executor);
    if (options.autoReconnectInterval) {
      dependencies.autoReconnectInterval = *options.autoReconnectInterval;
      // The reconnect cap is never raised above the interval. Example: an interval of 10 s with a
      // default cap of 60 s leaves the cap at 10 s; a 120 s interval leaves a 60 s cap unchanged.
      dependencies.autoReconnectMaxDelay = std::min<std::chrono::steady_clock::duration>(
          dependencies.autoReconnectMaxDelay, *options.autoReconnectInterval);
    }
    if (options.packetCounterStart) {
      dependencies.packetCounter = std::make_shared<AtomicInteger>(static_cast<std::int32_t>(*options.packetCounterStart));
    }
    return dependencies;
  };
  const auto debounce = options.pathDebounce;
  ManagerDependencies dependencies{
      configurations,
      network,
      options.provider == "stand-in" ? standInProviderFactory(options.standIn)
                                     : tunnel::packetTunnelProviderFactory(tunnelDependencies),
      [](boost::asio::any_io_executor executor, const std::string& name)
          -> Result<std::unique_ptr<platform::PacketFlow>> {
        // Each call creates a TUN device from the given name template, and hands it over as the
        // generic packet flow the manager uses.
        auto device = platform::TunDevice::create(std::move(executor), name);
        if (!device) return device.error();
        return std::unique_ptr<platform::PacketFlow>(std::move(*device));
      },
      [debounce](boost::asio::any_io_executor executor, const std::string& excluded,
                 std::function<void(const platform::PathStatus&)> callback) {
        platform::PathMonitorOptions monitorOptions;
        monitorOptions.debounce = debounce;
        monitorOptions.excludedInterfaces = {excluded};
        auto monitor = platform::PathMonitor::create(std::move(executor), monitorOptions, std::move(callback));
        if (const auto error = monitor->start()) logLine("cannot watch the network path: ", error.message());
        return monitor;
      },
      [] { return static_cast<std::int64_t>(::time(nullptr)); },
      protection};
  VpnManager manager(io.get_executor(), dependencies, managerOptions);
  // initialize's error is not checked here: it has already logged, and the manager goes on with
  // whatever it could load.
  manager.initialize();

  // A previous run that died (kill -9, a crash) left its settings behind. While the
  // tunnel is wanted (or lockdown is on) its table stays, without the dead tunnel.
  const auto leftOver = appliedState.load();
  const auto protectionNow = manager.protectionNow();
  // Recovery runs when the applied-state file cannot be read, when it records settings, or when
  // blocking is due now. Example: after a clean stop, with lockdown off and the tunnel not wanted,
  // the state loads empty and nothing is touched.
  if (!leftOver || !leftOver->empty() || protectionNow.block) {
    if (const auto error = network.recover(protectionNow)) {
      logLine("undoing the network settings of a previous run failed: ", error.message());
    } else if (!leftOver || !leftOver->empty()) {
      logLine("undid the network settings of a previous run");
    }
  }
  if (protectionNow.block) logLine("blocking traffic outside the tunnel");

  ControlServerOptions serverOptions;
  serverOptions.socketPath = options.socketPath;
  serverOptions.socketMode = static_cast<mode_t>(options.socketMode);
  // With no such group, accessFor grants control only to uid 0.
  serverOptions.controlGroup = resolveGroup(options.controlGroup);
  serverOptions.requestTimeout = options.requestTimeout;
  if (!serverOptions.controlGroup) logLine("no group ", options.controlGroup + ": only root may control velund");
  ControlServer server(io.get_executor(), manager, serverOptions);
  if (const auto error = server.listen()) {
    logLine("cannot listen on " + options.socketPath + ": ", error.message());
    return 1;
  }

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    // An error here means the wait was cancelled, so no shutdown is started.
    if (error) return;
    logLine("velund stopping");
    notifyServiceManager("STOPPING=1");
    // Once every run has stopped, the completion closes the server and stops the loop, which makes
    // io.run return and the loop below break.
    manager.shutdown([&] {
      server.close();
      io.stop();
    });
  });

  logLine("velund listening on ", options.socketPath);
  notifyServiceManager("READY=1");
  // resume is called only after the socket listens and READY is sent, so a reconnect at start-up
  // is already visible to clients.
  manager.resume();
  // A handler that throws ends the tunnel it served, never velund: the loop goes on.
  while (true) {
    try {
      io.run();
      break;
    } catch (const std::exception& error) {
      logLine("internal fault: ", error.what());
      manager.endRunAfterFault(std::string("internal fault: ") + error.what());
    }
  }
  logLine("velund stopped");
  return 0;
}

}  // namespace
}  // namespace velun::daemon

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::string error;
  auto options = velun::daemon::parseDaemonOptions(arguments, environment, error);
  if (!options) {
    // Bad arguments exit with 2 after the parser's message and the usage text. Help exits with 0
    // before run is entered, so nothing is created.
    std::fprintf(stderr, "velund: %s\n%s", error.c_str(), velun::daemon::daemonUsage());
    return 2;
  }
  if (options->showHelp) {
    std::fputs(velun::daemon::daemonUsage(), stdout);
    return 0;
  }
  return velun::daemon::run(*options);
}

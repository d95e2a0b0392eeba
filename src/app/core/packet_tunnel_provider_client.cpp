/*
 * Talks to velund over its control socket. Each call opens a fresh connection, sends one method
 * with its parameters and unwraps the ok/result/error reply, recording the message of a refusal
 * for lastRefusal. activate first tries to connect. When that fails for a reason other than
 * permission and systemd is running, it starts the velund unit with a bounded systemctl and polls
 * the socket until timeout_. connect builds and saves the tunnel configuration, then starts,
 * replaces or stops the tunnel depending on the mode and the current status. The delegate only
 * logs.
 */
#include "app/core/packet_tunnel_provider_client.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/core/tunnel_configuration_builder.hpp"
#include "core/base/log.hpp"
#include "daemon/control_client.hpp"

namespace velun::app {
namespace {

constexpr std::string_view kUnit = "velund.service";

class DaemonCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.daemon"; }
  std::string message(int) const override { return "velund refused the request"; }
};

// Every refusal shares code 1 in this category, so callers read the reason from lastRefusal.
std::error_code refused() {
  static const DaemonCategory category;
  return {1, category};
}

// The existence of this directory is the standard check that systemd is the running init system.
bool systemdRunning() { return ::access("/run/systemd/system", F_OK) == 0; }

// systemctl start, bounded: polkit may ask the user for approval, who may never answer.
bool startUnit(std::chrono::milliseconds limit) {
  // The child replaces itself with systemctl. _exit(127) runs only if exec fails, and it skips the
  // parent's atexit handlers and stdio buffers.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execlp("systemctl", "systemctl", "start", std::string(kUnit).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 50 ms without blocking. On timeout the child gets SIGTERM and is then reaped, so
  // it is not left as a zombie.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only a normal exit with status 0 is success; death by a signal or a nonzero exit is failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void PTPDelegate::requestNeedsUserApproval(const std::string& identifier) {
  log::system("!!requestNeedsUserApproval!", identifier);
}
void PTPDelegate::didFinishWithResult(int result) { log::system("!!request!", std::to_string(result)); }
void PTPDelegate::didFailWithError(const std::string& error) { log::system("!!requestErr!", error); }

PacketTunnelProviderClient::PacketTunnelProviderClient(std::shared_ptr<Common> common, std::string socketPath,
                                                       std::chrono::milliseconds timeout)
    : common_(std::move(common)), socketPath_(std::move(socketPath)), timeout_(timeout) {}

std::string PacketTunnelProviderClient::socketPathFromEnvironment() {
  const char* fromEnvironment = std::getenv(SOCKET_ENVIRONMENT);
  // An unset or empty variable gives DEFAULT_SOCKET.
  return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : DEFAULT_SOCKET;
}

std::error_code PacketTunnelProviderClient::activate() {
  auto client = daemon::ControlClient::connect(socketPath_, timeout_);
  if (client) {
    delegate_.didFinishWithResult(0);
    return {};
  }
  // With permission denied, or on a machine without systemd, the first connect error is returned
  // at once.
  if (client.error() == std::errc::permission_denied || !systemdRunning()) {
    delegate_.didFailWithError(client.error().message());
    return client.error();
  }
  delegate_.requestNeedsUserApproval("com.velun.systemextension.temp");
  // The start has 60 seconds, independent of timeout_, so an approval prompt has time to be
  // answered.
  if (!startUnit(std::chrono::seconds(60))) {
    delegate_.didFailWithError("velund could not be started");
    // On failure the original connect error is returned, not an error from the start.
    return client.error();
  }
  // After a successful start, a connection is tried every 100 ms until timeout_ has passed. Each
  // successful probe connection is dropped at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemon::ControlClient::connect(socketPath_, timeout_)) {
      delegate_.didFinishWithResult(0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  delegate_.didFailWithError("velund did not answer after it was started");
  return client.error();
}

Result<nlohmann::json> PacketTunnelProviderClient::call(const std::string& method, const nlohmann::json& params) {
  auto client = daemon::ControlClient::connect(socketPath_, timeout_);
  if (!client) return client.error();
  Result<nlohmann::json> reply = (*client)->call(method, params, timeout_);
  if (!reply) return reply.error();
  // A reply whose ok is missing or false is a refusal. The message is taken only from a string
  // error.message.
  if (!reply->value("ok", false)) {
    const auto error = reply->value("error", nlohmann::json::object());
    const std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                                    ? error["message"].get<std::string>()
                                    : std::string("no reason given");
    log::system("velund refused " + method + ": ", message);
    // lastRefusal_ is written under the same mutex that lastRefusal takes, so a reader on another
    // thread sees a whole string.
    const std::lock_guard lock(refusalMutex_);
    lastRefusal_ = message;
    return refused();
  }
  // A missing result comes back as JSON null, not as an error.
  return reply->value("result", nlohmann::json());
}

std::string PacketTunnelProviderClient::lastRefusal() const {
  const std::lock_guard lock(refusalMutex_);
  return lastRefusal_;
}

Result<std::string> PacketTunnelProviderClient::connect(const ConnectorData& connector, const ClientTokenData& token,
                                                       ConnectMode mode) {
  const TunnelConfiguration configuration = buildTunnelConfiguration(connector, token, *common_);
  log::system("start saving VPN.");
  // A failed save returns before any start or stop is asked for.
  Result<nlohmann::json> saved = call("saveConfiguration", {{"configuration", toJson(configuration)}});
  if (!saved) {
    log::out("Failed to save the configuration: ", saved.error().message());
    return saved.error();
  }
  log::out("save vpn preference successfully.");
  // Replace mode skips the status check and always asks for a start with replace set.
  if (mode == ConnectMode::replace) {
    Result<nlohmann::json> started = call("start", {{"replace", true}});
    if (!started) return started.error();
    return std::string("start");
  }
  Result<VpnStatusView> current = status();
  if (!current) {
    log::out("Failed to load the configuration: ", current.error().message());
    return current.error();
  }
  // Status 0 or 1 (invalid or disconnected) leads to a start. Any other value, including
  // connecting or disconnecting, leads to a stop, which makes the call a toggle.
  if (current->status == 0 || current->status == 1) {
    log::out("manager start VPN Tunnel.");
    Result<nlohmann::json> started = call("start", nlohmann::json::object());
    if (!started) {
      log::out("Failed to start the VPN: ", started.error().message());
      return started.error();
    }
    return std::string("start");
  }
  log::out("manager stop VPN Tunnel.");
  if (const std::error_code error = stop()) return error;
  return std::string("stop");
}

std::error_code PacketTunnelProviderClient::stop() {
  Result<nlohmann::json> stopped = call("stop", nlohmann::json::object());
  return stopped ? std::error_code{} : stopped.error();
}

Result<VpnStatusView> PacketTunnelProviderClient::status() {
  Result<nlohmann::json> result = call("status", nlohmann::json::object());
  if (!result) return result.error();
  VpnStatusView view;
  view.details = *result;
  // A reply without a numeric status counts as invalid rather than failing the app.
  const bool numeric = result->is_object() && result->contains("status") && (*result)["status"].is_number_integer();
  // For example, {"status": 3} gives 3, while a string, fractional or missing status gives 0.
  view.status = numeric ? (*result)["status"].get<int>() : 0;
  return view;
}

}  // namespace velun::app

#pragma once
// The app's link to velund, which stands in for the operating system's VPN manager.
// Activation makes sure velund answers on its control socket (asking systemd to start
// it when it does not); connect saves the whole configuration and then starts the
// tunnel when it is down, or stops it when it is up or on its way.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/connector_data.hpp"
#include "core/settings/common.hpp"

namespace velun::app {

enum class ConnectMode { toggle, replace };

struct VpnStatusView {
  int status = 0;  // 0 invalid, 1 disconnected, 2 connecting, 3 connected, 4 reasserting, 5 disconnecting
  nlohmann::json details;  // relay, exit location, protocol, bytes, ping, since, last failure
};

class PTPDelegate {
 public:
  virtual ~PTPDelegate() = default;
  virtual void requestNeedsUserApproval(const std::string& identifier);
  virtual void didFinishWithResult(int result);
  virtual void didFailWithError(const std::string& error);
};

class PacketTunnelProviderClient {
 public:
  static constexpr const char* DEFAULT_SOCKET = "/run/velun/velund.sock";
  static constexpr const char* SOCKET_ENVIRONMENT = "VELUN_CONTROL_SOCKET";

  explicit PacketTunnelProviderClient(std::shared_ptr<Common> common, std::string socketPath = socketPathFromEnvironment(),
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  static std::string socketPathFromEnvironment();

  // Reachable velund, or the reason; tells the delegate as activation callbacks do.
  std::error_code activate();

  // Saves the configuration, then toggles the tunnel by its status; or, with
  // `replace`, has velund start it with the new configuration whether or not one
  // runs, in one step, so that its kill switch stays up in between. Returns the
  // action taken ("start" or "stop").
  Result<std::string> connect(const ConnectorData& connector, const ClientTokenData& token,
                              ConnectMode mode = ConnectMode::toggle);
  std::error_code stop();
  Result<VpnStatusView> status();

  PTPDelegate& delegate() { return delegate_; }

  // velund's own words for the last request it refused ("" when none was refused),
  // so that the apps can show why a tunnel did not start.
  std::string lastRefusal() const;

 private:
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params);

  std::shared_ptr<Common> common_;
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
  PTPDelegate delegate_;
  mutable std::mutex refusalMutex_;
  std::string lastRefusal_;
};

}  // namespace velun::app

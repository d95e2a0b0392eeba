#pragma once
// The packet-tunnel provider and the host it runs in. velund is the host: it
// owns the TUN device, applies the network settings, watches the network path
// and turns what the provider reports into the status clients see. A provider
// (the real tunnel, or StandInProvider until then) only talks to its host.
//
// Everything runs on the daemon's one event loop: the host calls the provider
// there, and the provider must call the host there (post to host.executor()).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/bytes.hpp"
#include "core/records/tunnel_configuration.hpp"
#include "platform/linux/network_settings.hpp"
#include "platform/linux/packet_flow.hpp"
#include "platform/linux/path_status.hpp"

namespace velun::tunnel {

struct SessionInfo {
  std::string relay;
  std::string exitLocation;
  std::string protocol;
};

struct TrafficInfo {
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::int64_t ping = 0;  // milliseconds
};

enum class StopReason { userInitiated, providerFailed, daemonExiting, configurationRemoved };

class ProviderHost {
 public:
  virtual ~ProviderHost() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // The TUN device; valid until the provider's stop completes.
  virtual platform::PacketFlow& packetFlow() = 0;
  // Applies the settings (std::nullopt removes them) and then calls
  // `completion` with the outcome, always later on the event loop. The tunnel
  // counts as connected from the first settings applied without error.
  virtual void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings,
                                        std::function<void(std::error_code)> completion) = 0;
  // Reasserting: the tunnel stays configured while its transport is rebuilt or
  // its keys renewed; `reason` says why in words ("no answer from the relays for 12 s").
  virtual void setReasserting(bool reasserting, const std::string& reason) = 0;
  // The tunnel failed: the host stops it and shows `reason` as the last failure.
  virtual void cancelTunnelWithError(std::optional<std::string> reason) = 0;
  // Path updates until the tunnel stops; the tunnel interface itself never counts.
  virtual void watchNetworkPath(std::function<void(const platform::PathStatus&)> onPathUpdate) = 0;
  virtual void reportSession(const SessionInfo& info) = 0;
  virtual void reportTraffic(const TrafficInfo& traffic) = 0;
};

class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  // Success is reported by applying network settings, failure by cancelTunnelWithError.
  virtual void startTunnel(const TunnelConfiguration& configuration) = 0;
  // `completion` ends the stop; the host gives up waiting after a deadline.
  virtual void stopTunnel(StopReason reason, std::function<void()> completion) = 0;
  // Answers an app message; std::nullopt when there is no answer.
  virtual void handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) = 0;
  virtual void wake() {}
};

using ProviderFactory = std::function<std::unique_ptr<TunnelProvider>(ProviderHost& host)>;

}  // namespace velun::tunnel

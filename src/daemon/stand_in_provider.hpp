#pragma once
// A provider that builds no tunnel: it brings the TUN device up with the
// network settings (the given address, a default route, the MTU from the
// configuration, the DNS servers) and answers pings that arrive on it, so the
// daemon can be run and tested end to end before the real tunnel exists.
#include <memory>
#include <vector>

#include "platform/linux/ipv4.hpp"
#include "tunnel/host/provider_host.hpp"

namespace velun::daemon {

// The provider interface belongs to the tunnel layer; the daemon hosts it.
using tunnel::ProviderFactory;
using tunnel::ProviderHost;
using tunnel::SessionInfo;
using tunnel::StopReason;
using tunnel::TrafficInfo;
using tunnel::TunnelProvider;

struct StandInOptions {
  platform::Ipv4Prefix address{{{100, 64, 0, 2}}, 32};
  std::vector<platform::Ipv4Address> dnsServers{{{{8, 8, 8, 8}}}, {{{8, 8, 4, 4}}}};
};

class StandInProvider final : public TunnelProvider, public std::enable_shared_from_this<StandInProvider> {
 public:
  StandInProvider(ProviderHost& host, StandInOptions options);
  ~StandInProvider() override;
  void startTunnel(const TunnelConfiguration& configuration) override;
  void stopTunnel(StopReason reason, std::function<void()> completion) override;
  void handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) override;

  // The settings built from a configuration: "mtu" parsed as base-10, left unset when it does not parse.
  static platform::TunnelNetworkSettings settingsFor(const TunnelConfiguration& configuration,
                                                     const StandInOptions& options);

 private:
  void readPackets();

  ProviderHost& host_;
  StandInOptions options_;
  // Shared with the read loop, which may outlive a stop by one wake-up.
  std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
  TrafficInfo traffic_;
};

ProviderFactory standInProviderFactory(StandInOptions options);

}  // namespace velun::daemon

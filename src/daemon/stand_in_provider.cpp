/*
 * Implements a provider that reports a session, applies network settings built from its options,
 * and then loops reading packets from the TUN flow. It answers each ping with echoReplyFor and
 * counts bytes both ways. A shared running_ flag ties the pieces together: startTunnel sets it,
 * and stopTunnel and the destructor clear it. Every deferred callback and the read loop hold their
 * own copy of the flag and check it before touching this object.
 */
#include "daemon/stand_in_provider.hpp"

#include <utility>
// <utility> first: boost/asio/awaitable.hpp uses std::exchange without it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <charconv>

#include "core/base/spawn_policy.hpp"
#include "daemon/icmp_echo.hpp"

namespace velun::daemon {

StandInProvider::StandInProvider(ProviderHost& host, StandInOptions options)
    : host_(host), options_(std::move(options)) {}

// Pending callbacks keep their own reference to the flag, so after destruction they see false and
// return without using the freed provider.
StandInProvider::~StandInProvider() { *running_ = false; }

platform::TunnelNetworkSettings StandInProvider::settingsFor(const TunnelConfiguration& configuration,
                                                            const StandInOptions& options) {
  platform::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = configuration.serverAddress;
  settings.ipv4 = platform::Ipv4Settings{{options.address}, {platform::Ipv4Prefix::defaultRoute()}};
  if (const auto mtu = configuration.text("mtu")) {
    int value = 0;
    // Example: "1400" sets the MTU to 1400. "1400x", "" or an out-of-range number leaves it unset,
    // because parsing must succeed and consume the whole text.
    const auto [end, ec] = std::from_chars(mtu->data(), mtu->data() + mtu->size(), value, 10);
    if (ec == std::errc() && end == mtu->data() + mtu->size()) settings.mtu = value;
  }
  settings.dns = platform::DnsSettings{options.dnsServers, {""}};
  return settings;
}

void StandInProvider::startTunnel(const TunnelConfiguration& configuration) {
  host_.reportSession({configuration.serverAddress, "", "stand-in"});
  *running_ = true;
  // The lambda captures its own copy of the shared pointer, so the flag stays readable even if the
  // provider is destroyed before the host calls back.
  const auto running = running_;
  host_.setTunnelNetworkSettings(settingsFor(configuration, options_), [this, running](std::error_code error) {
    // A stop that arrives while the settings are being applied makes the completion do nothing, so
    // no read loop is started.
    if (!*running) return;
    if (error) {
      host_.cancelTunnelWithError("applying the network settings failed: " + error.message());
      return;
    }
    readPackets();
  });
}

void StandInProvider::readPackets() {
  const auto running = running_;
  boost::asio::co_spawn(
      host_.executor(),
      [this, running]() -> boost::asio::awaitable<void> {
        while (*running) {
          auto packets = co_await host_.packetFlow().readPackets();
          // The flag is checked again after the await: a stop during the wait ends the loop before
          // any packet is handled. A failed read also ends it, quietly.
          if (!*running || !packets) co_return;
          std::vector<Bytes> replies;
          for (const auto& packet : *packets) {
            // bytesOut counts every packet taken from the device. bytesIn counts only the replies
            // produced; packets other than echo requests are dropped.
            traffic_.bytesOut += packet.size();
            if (auto reply = echoReplyFor(packet)) {
              traffic_.bytesIn += reply->size();
              replies.push_back(std::move(*reply));
            }
          }
          // The write and the traffic report happen once per batch, even when the batch produced
          // no replies.
          host_.packetFlow().writePackets(replies);
          host_.reportTraffic(traffic_);
        }
      },
      FailurePolicy("the stand-in packet loop", [this, running](const std::string& reason) {
        // An exception in the loop cancels the tunnel only while this run is still live.
        if (*running) host_.cancelTunnelWithError(reason);
      }));
}

void StandInProvider::stopTunnel(StopReason, std::function<void()> completion) {
  *running_ = false;
  // The completion is posted, so the host never hears of the stop from inside its own stopTunnel
  // call.
  boost::asio::post(host_.executor(), std::move(completion));
}

void StandInProvider::handleAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) {
  // Every app message is echoed back unchanged, asynchronously on the host's executor.
  boost::asio::post(host_.executor(), [message = std::move(message), completion = std::move(completion)]() mutable {
    completion(std::move(message));
  });
}

ProviderFactory standInProviderFactory(StandInOptions options) {
  // Each host gets a new provider with its own copy of the options.
  return [options](ProviderHost& host) -> std::unique_ptr<TunnelProvider> {
    return std::make_unique<StandInProvider>(host, options);
  };
}

}  // namespace velun::daemon

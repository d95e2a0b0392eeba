#pragma once
// DNS through systemd-resolved: the tunnel link gets the servers, the routing
// domain "~." (every lookup) and the default route; RevertLink undoes it all.
// The D-Bus calls go through ResolvedBus so that tests can record them.
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/dns_configurator.hpp"

namespace velun::platform {

struct LinkDomain {
  std::string domain;
  bool routingOnly = true;
  bool operator==(const LinkDomain&) const = default;
};

// The methods of org.freedesktop.resolve1.Manager that Velun calls.
class ResolvedBus {
 public:
  virtual ~ResolvedBus() = default;
  virtual bool reachable() = 0;
  virtual std::error_code setLinkDns(int ifindex, const std::vector<Ipv4Address>& servers) = 0;
  virtual std::error_code setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) = 0;
  virtual std::error_code setLinkDefaultRoute(int ifindex, bool enable) = 0;
  virtual std::error_code revertLink(int ifindex) = 0;
  // Drops the connection (and what it loaded) until the next call.
  virtual void release() {}
};

class ResolvedDns final : public DnsConfigurator {
 public:
  explicit ResolvedDns(std::unique_ptr<ResolvedBus> bus) : bus_(std::move(bus)) {}
  std::string_view backendName() const override { return "resolved"; }
  bool available() override;
  std::error_code apply(const DnsLink& link, const DnsSettings& dns) override;
  std::error_code revert(const DnsLink& link) override;

  // Match domains as resolved routing domains: "" and "." become "." (all lookups).
  static std::vector<LinkDomain> linkDomains(const std::vector<std::string>& matchDomains);

 private:
  std::unique_ptr<ResolvedBus> bus_;
};

// ResolvedBus over the system bus with sd-bus; every call has a deadline.
std::unique_ptr<ResolvedBus> makeSdBusResolved();

}  // namespace velun::platform

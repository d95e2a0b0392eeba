#include "platform/linux/resolved_dns.hpp"

#include <algorithm>

namespace velun::platform {

std::vector<LinkDomain> ResolvedDns::linkDomains(const std::vector<std::string>& matchDomains) {
  std::vector<LinkDomain> domains;
  for (const auto& domain : matchDomains) {
    const std::string name = (domain.empty() || domain == ".") ? "." : domain;
    const LinkDomain entry{name, true};
    if (std::find(domains.begin(), domains.end(), entry) == domains.end()) domains.push_back(entry);
  }
  if (domains.empty()) domains.push_back({".", true});
  return domains;
}

namespace {

// The bus is held for one change only: a tunnel that runs for hours keeps no
// D-Bus connection open.
class BusRelease {
 public:
  explicit BusRelease(ResolvedBus& bus) : bus_(bus) {}
  ~BusRelease() { bus_.release(); }
  BusRelease(const BusRelease&) = delete;
  BusRelease& operator=(const BusRelease&) = delete;

 private:
  ResolvedBus& bus_;
};

}  // namespace

bool ResolvedDns::available() {
  const BusRelease release(*bus_);
  return bus_->reachable();
}

std::error_code ResolvedDns::apply(const DnsLink& link, const DnsSettings& dns) {
  const BusRelease release(*bus_);
  if (auto error = bus_->setLinkDns(link.index, dns.servers)) return error;
  if (auto error = bus_->setLinkDomains(link.index, linkDomains(dns.matchDomains))) return error;
  return bus_->setLinkDefaultRoute(link.index, true);
}

std::error_code ResolvedDns::revert(const DnsLink& link) {
  const BusRelease release(*bus_);
  const auto error = bus_->revertLink(link.index);
  // A link that is gone took its DNS configuration with it.
  if (error == std::errc::no_such_device_or_address || error == std::errc::no_such_device) return {};
  return error;
}

}  // namespace velun::platform

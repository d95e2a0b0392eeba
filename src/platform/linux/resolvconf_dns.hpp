#pragma once
// DNS through the resolvconf program: the tunnel interface's record is added
// with `resolvconf -a IF` and removed with `resolvconf -d IF -f`.
#include "platform/linux/dns_configurator.hpp"

namespace velun::platform {

class ResolvconfDns final : public DnsConfigurator {
 public:
  // `program` empty: look in the usual places.
  explicit ResolvconfDns(std::string program = {});
  std::string_view backendName() const override { return "resolvconf"; }
  bool available() override { return !program_.empty(); }
  std::error_code apply(const DnsLink& link, const DnsSettings& dns) override;
  std::error_code revert(const DnsLink& link) override;

 private:
  std::string program_;
};

// The resolv.conf lines for the tunnel's servers.
std::string resolvConfText(const DnsLink& link, const DnsSettings& dns);

}  // namespace velun::platform

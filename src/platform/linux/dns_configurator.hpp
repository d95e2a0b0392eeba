#pragma once
// The tunnel's DNS servers handed to whatever manages the machine's DNS. Three
// backends, tried in this order: systemd-resolved (per-link DNS over D-Bus),
// resolvconf, and a rewrite of resolv.conf that keeps a backup and restores it.
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/network_settings.hpp"

namespace velun::platform {

struct DnsLink {
  int index = 0;
  std::string name;
};

class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  // "resolved", "resolvconf" or "file": recorded in the applied-state file so
  // that the same backend undoes it after a crash.
  virtual std::string_view backendName() const = 0;
  virtual bool available() = 0;
  virtual std::error_code apply(const DnsLink& link, const DnsSettings& dns) = 0;
  // Safe to repeat, and to call when the link no longer exists.
  virtual std::error_code revert(const DnsLink& link) = 0;
};

}  // namespace velun::platform

#pragma once
// Recording stand-ins for the rest of the system the applier touches: D-Bus to
// systemd-resolved, nftables, /proc/sys and a DNS backend. Each appends lines
// to a shared transcript so that a test sees the order across all of them.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/dns_configurator.hpp"
#include "platform/linux/firewall.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/linux/sysctl.hpp"

namespace velun::platform {

using Transcript = std::vector<std::string>;

class RecordingResolvedBus final : public ResolvedBus {
 public:
  explicit RecordingResolvedBus(Transcript& transcript, bool reachable = true)
      : transcript_(transcript), reachable_(reachable) {}
  bool reachable() override { return reachable_; }
  std::error_code setLinkDns(int ifindex, const std::vector<Ipv4Address>& servers) override;
  std::error_code setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) override;
  std::error_code setLinkDefaultRoute(int ifindex, bool enable) override;
  std::error_code revertLink(int ifindex) override;
  // Calls whose line starts with `prefix` fail with `error`.
  void failWhen(std::string prefix, std::error_code error) { failures_[std::move(prefix)] = error; }

 private:
  std::error_code record(std::string line);
  Transcript& transcript_;
  bool reachable_;
  std::map<std::string, std::error_code> failures_;
};

class RecordingFirewall final : public Firewall {
 public:
  explicit RecordingFirewall(Transcript& transcript) : transcript_(transcript) {}
  // Records "nft replace table" or "nft delete table"; keeps the last script.
  std::error_code run(const std::string& script) override;
  const std::string& lastScript() const { return lastScript_; }
  std::error_code failure;

 private:
  Transcript& transcript_;
  std::string lastScript_;
};

class RecordingSysctl final : public SysctlAccess {
 public:
  explicit RecordingSysctl(Transcript& transcript) : transcript_(transcript) {}
  Result<std::string> read(const std::string& key) override;
  std::error_code write(const std::string& key, const std::string& value) override;
  std::map<std::string, std::string> values;

 private:
  Transcript& transcript_;
};

class RecordingDns final : public DnsConfigurator {
 public:
  RecordingDns(Transcript& transcript, std::string name, bool available = true)
      : transcript_(transcript), name_(std::move(name)), available_(available) {}
  std::string_view backendName() const override { return name_; }
  bool available() override { return available_; }
  std::error_code apply(const DnsLink& link, const DnsSettings& dns) override;
  std::error_code revert(const DnsLink& link) override;
  std::error_code applyFailure;

 private:
  Transcript& transcript_;
  std::string name_;
  bool available_;
};

}  // namespace velun::platform

/*
 * Records each call to the fake resolved bus, firewall, sysctl and DNS backend as one line in the
 * transcript they share. Arguments are turned into text so that a test can compare both the order
 * and the content of the calls. The bus takes its failures from a prefix table, the firewall and
 * DNS fakes from their public failure fields, and sysctl reads come from the values map.
 */
#include "platform/fake/recording_system.hpp"

namespace velun::platform {

std::error_code RecordingResolvedBus::record(std::string line) {
  for (const auto& [prefix, error] : failures_) {
    if (line.starts_with(prefix)) {
      // A failed call is still recorded, with the error's message added after an arrow.
      transcript_.push_back(line + " -> " + error.message());
      return error;
    }
  }
  transcript_.push_back(std::move(line));
  return {};
}

std::error_code RecordingResolvedBus::setLinkDns(int ifindex, const std::vector<Ipv4Address>& servers) {
  std::string line = "resolved SetLinkDNS " + std::to_string(ifindex);
  for (const auto& server : servers) line += " " + server.toString();
  return record(line);
}

std::error_code RecordingResolvedBus::setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) {
  std::string line = "resolved SetLinkDomains " + std::to_string(ifindex);
  // Routing-only domains get a leading tilde; for example, a routing-only domain "lan" is written
  // as "~lan".
  for (const auto& domain : domains) line += " " + std::string(domain.routingOnly ? "~" : "") + domain.domain;
  return record(line);
}

std::error_code RecordingResolvedBus::setLinkDefaultRoute(int ifindex, bool enable) {
  return record("resolved SetLinkDefaultRoute " + std::to_string(ifindex) + (enable ? " yes" : " no"));
}

std::error_code RecordingResolvedBus::revertLink(int ifindex) {
  return record("resolved RevertLink " + std::to_string(ifindex));
}

std::error_code RecordingFirewall::run(const std::string& script) {
  lastScript_ = script;
  // The script's contents decide the line: a script that defines the velun table counts as a
  // replace, and any other script counts as a delete.
  const bool replaces = script.find("table inet velun {") != std::string::npos;
  transcript_.push_back(replaces ? "nft replace table inet velun" : "nft delete table inet velun");
  // failure holds no error by default. A test sets it to make every run fail, and the run is still
  // recorded first.
  return failure;
}

Result<std::string> RecordingSysctl::read(const std::string& key) {
  const auto it = values.find(key);
  // A key not in values reads like a missing /proc/sys file.
  if (it == values.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
  return it->second;
}

std::error_code RecordingSysctl::write(const std::string& key, const std::string& value) {
  transcript_.push_back("sysctl " + key + "=" + value);
  // Writes always succeed and update the map, so a later read returns the new value.
  values[key] = value;
  return {};
}

std::error_code RecordingDns::apply(const DnsLink& link, const DnsSettings& dns) {
  std::string line = "dns " + name_ + " apply " + link.name;
  for (const auto& server : dns.servers) line += " " + server.toString();
  transcript_.push_back(line);
  return applyFailure;
}

std::error_code RecordingDns::revert(const DnsLink& link) {
  transcript_.push_back("dns " + name_ + " revert " + link.name);
  return {};
}

}  // namespace velun::platform

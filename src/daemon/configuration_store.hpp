#pragma once
// The saved tunnel configuration on disk, written atomically (mode 0600: it
// holds the client token).
#include <optional>
#include <string>

#include "core/records/tunnel_configuration.hpp"

namespace velun::daemon {

class ConfigurationStore {
 public:
  explicit ConfigurationStore(std::string path) : path_(std::move(path)) {}
  // Nothing saved: std::nullopt. A damaged file is an error, and is left alone.
  Result<std::optional<TunnelConfiguration>> load() const;
  std::error_code save(const TunnelConfiguration& configuration) const;
  std::error_code remove() const;

 private:
  std::string path_;
};

}  // namespace velun::daemon

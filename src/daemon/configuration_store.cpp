/*
 * Keeps one tunnel configuration as pretty-printed JSON in a single file. load parses it back,
 * reading at most 1 MiB; save replaces the file atomically with owner-only permissions; remove
 * deletes it.
 */
#include "daemon/configuration_store.hpp"

#include "platform/linux/atomic_file.hpp"

namespace velun::daemon {
namespace {
constexpr std::size_t kMaxFileSize = 1 << 20;
}

Result<std::optional<TunnelConfiguration>> ConfigurationStore::load() const {
  auto text = platform::readFile(path_, kMaxFileSize);
  if (!text) {
    // A missing file means that nothing has been saved, which is a success with no value; any
    // other read error is returned.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<TunnelConfiguration>();
    return text.error();
  }
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  // Text that is not JSON at all maps to notAnObject, while JSON of the wrong shape gets
  // configurationFromJson's own error.
  if (j.is_discarded()) return ConfigurationErrc::notAnObject;
  auto configuration = configurationFromJson(j);
  if (!configuration) return configuration.error();
  return std::optional<TunnelConfiguration>(std::move(*configuration));
}

std::error_code ConfigurationStore::save(const TunnelConfiguration& configuration) const {
  return platform::writeFileAtomically(path_, toJson(configuration).dump(2) + "\n", 0600);
}

std::error_code ConfigurationStore::remove() const { return platform::removeFile(path_); }

}  // namespace velun::daemon

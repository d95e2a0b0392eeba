/*
 * Reads and writes kernel parameters as files named by their key under a root directory, /proc/sys
 * unless another root is given.
 */
#include "platform/linux/sysctl.hpp"

#include "platform/linux/atomic_file.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

// Rejects keys that could leave the root: an empty key, one containing "..", or an absolute one;
// "net/ipv4/ip_forward" passes, "../x" does not.
bool safeKey(const std::string& key) { return !key.empty() && key.find("..") == std::string::npos && key[0] != '/'; }

}  // namespace

Result<std::string> ProcSysctl::read(const std::string& key) {
  if (!safeKey(key)) return PlatformErrc::invalidSettings;
  auto text = readFile(root_ + "/" + key, 4096);
  if (!text) return text.error();
  std::string value = std::move(*text);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::error_code ProcSysctl::write(const std::string& key, const std::string& value) {
  if (!safeKey(key)) return PlatformErrc::invalidSettings;
  return overwriteFile(root_ + "/" + key, value + "\n", false);
}

}  // namespace velun::platform

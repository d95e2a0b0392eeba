/*
 * Builds the hex version code from the version and build number; the build must define
 * VELUN_VERSION and VELUN_BUILD_NUMBER or this file does not compile.
 */
#include "core/settings/app_version_code.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "core/settings/settings_error.hpp"

#if !defined(VELUN_VERSION) || !defined(VELUN_BUILD_NUMBER)
#error "VELUN_VERSION and VELUN_BUILD_NUMBER come from the build"
#endif

namespace velun {

Result<std::string> appVersionCodeFrom(std::string_view shortVersion, std::string_view buildNumber) {
  std::string joined(shortVersion);
  joined += '.';
  joined += buildNumber;
  std::vector<std::uint8_t> parts;
  std::string_view rest = joined;
  while (parts.size() < 4) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Rejects an empty part as in "1..2", trailing text as in "3a", a sign, and any value above
    // 255.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255) {
      return SettingsErrc::invalidVersion;
    }
    parts.push_back(static_cast<std::uint8_t>(value));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Reached when the text runs out early, as with "1.2" and build 3, which give only three parts.
  if (parts.size() < 4) return SettingsErrc::invalidVersion;
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string code;
  for (std::uint8_t part : parts) {
    // High nibble first, then low: 200 gives "C8".
    code.push_back(DIGITS[part >> 4]);
    code.push_back(DIGITS[part & 0x0F]);
  }
  return code;
}

Result<std::string> appVersionCode() { return appVersionCodeFrom(VELUN_VERSION, VELUN_BUILD_NUMBER); }

}  // namespace velun

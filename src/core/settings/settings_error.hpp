#pragma once
// Failures of the shared settings database and of the application version code.
#include <system_error>

namespace velun {

enum class SettingsErrc {
  cannotCreate = 1,
  cannotOpen,
  corrupt,
  busy,
  storageFailed,
  wrongStoredType,
  invalidVersion,
};

const std::error_category& settingsCategory() noexcept;

inline std::error_code make_error_code(SettingsErrc e) noexcept {
  return {static_cast<int>(e), settingsCategory()};
}

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::SettingsErrc> : std::true_type {};

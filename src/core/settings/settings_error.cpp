/*
 * Gives SettingsErrc values their error category, so that they convert to std::error_code under
 * the name "velun.settings" and carry a readable message for each failure.
 */
#include "core/settings/settings_error.hpp"

#include <string>

namespace velun {
namespace {

class SettingsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.settings"; }

  // The switch has no default, so any int outside SettingsErrc falls through to the generic text
  // below.
  std::string message(int value) const override {
    switch (static_cast<SettingsErrc>(value)) {
      case SettingsErrc::cannotCreate: return "the settings database cannot be created";
      case SettingsErrc::cannotOpen: return "the settings database cannot be opened";
      case SettingsErrc::corrupt: return "the settings database is corrupt or not a database; it was left untouched";
      case SettingsErrc::busy: return "the settings database stayed locked by another process";
      case SettingsErrc::storageFailed: return "reading or writing the settings database failed";
      case SettingsErrc::wrongStoredType: return "a stored setting has an unexpected type";
      case SettingsErrc::invalidVersion:
        return "the application version needs four numeric parts of 0 to 255 (version and build number)";
    }
    return "unknown settings error";
  }
};

}  // namespace

const std::error_category& settingsCategory() noexcept {
  // Exactly one instance exists, and std::error_code compares categories by address, so tests such
  // as error != SettingsErrc::busy depend on this one static.
  static const SettingsCategory category;
  return category;
}

}  // namespace velun

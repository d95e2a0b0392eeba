#include "app/core/account_information.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/settings/settings_keys.hpp"

namespace velun::app {

std::string planName(std::int64_t plan) {
  switch (plan) {
    case 1: return "free";
    case 2: return "basic";
    case 3: return "standard";
    case 4: return "premium";
    default: return "unknown";
  }
}

std::string formatExpiration(const std::optional<SettingsDate>& date) {
  if (!date) return {};
  const double seconds = std::floor(date->time_since_epoch().count());
  // A stored 0 means that the dispatcher sent no such date, not 1970.
  if (seconds == 0.0) return {};
  // Dates beyond what the C library can show are shown as nothing rather than garbage.
  if (!std::isfinite(seconds) || seconds < -6.0e10 || seconds > 2.5e11) return {};
  const auto whole = static_cast<time_t>(seconds);
  struct tm local{};
  if (::localtime_r(&whole, &local) == nullptr) return {};
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

AccountInformation accountInformation(Common& common) {
  AccountInformation information;
  information.plan = planName(common.integer(settings_key::PLAN).value_or(0));
  const Result<std::optional<ClientTokenData>> token = common.loadToken();
  const bool promotion = token && *token && (*token)->accountType != 0;
  if (promotion) information.expirationDate = formatExpiration(common.promotionExpiration().value_or(std::nullopt));
  // Without a promotion the account's own expiry is the date that applies.
  if (information.expirationDate.empty()) {
    information.expirationDate = formatExpiration(common.accountExpiration().value_or(std::nullopt));
  }
  return information;
}

}  // namespace velun::app

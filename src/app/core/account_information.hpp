#pragma once
// The account view's texts: the plan's name and the expiry date that applies.
#include <optional>
#include <string>

#include "core/settings/common.hpp"

namespace velun::app {

// 1 "free", 2 "basic", 3 "standard", 4 "premium"; anything else "unknown".
std::string planName(std::int64_t plan);

// "yyyy-MM-dd HH:mm:ss" in the local time zone; empty for no date and for 0 (the
// dispatcher's "none").
std::string formatExpiration(const std::optional<SettingsDate>& date);

struct AccountInformation {
  std::string plan;
  std::string expirationDate;
};

// The promotion expiry when the stored token's account type is not 0 and a promotion
// date is stored, else the account expiry.
AccountInformation accountInformation(Common& common);

}  // namespace velun::app

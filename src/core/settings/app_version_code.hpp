#pragma once
// The application version code sent to the dispatcher: "short version.build number"
// cut at ".", the first four parts as bytes, written as eight upper-case hex digits.
// 1.2.3 with build 45 gives "0102032D".
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace velun {

// Fewer than four parts, or a part that is not a number from 0 to 255, is an error.
Result<std::string> appVersionCodeFrom(std::string_view shortVersion, std::string_view buildNumber);

// From the project version and build number compiled in.
Result<std::string> appVersionCode();

}  // namespace velun

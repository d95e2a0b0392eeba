#pragma once
// The text shown for each dispatcher reply code.
#include <string_view>

#include "core/records/reply_code.hpp"

namespace velun::cli {

std::string_view replyCodeMessage(ReplyCode code);

}  // namespace velun::cli

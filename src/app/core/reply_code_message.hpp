#pragma once
// ReplyCodeMessage: the text the apps show for each dispatcher reply code.
#include <string_view>

#include "core/records/reply_code.hpp"

namespace velun::app {

std::string_view replyCodeMessage(ReplyCode code);

}  // namespace velun::app

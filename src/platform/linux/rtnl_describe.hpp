#pragma once
// One line of text for an rtnetlink request, in the words of `ip`
// ("route add 0.0.0.0/0 dev 7 table 22085"). Transcripts of what Velun asks the
// kernel for are compared with these lines in tests and written to the log.
#include <string>

#include "core/base/bytes.hpp"

namespace velun::platform::rtnl {

std::string describeRequest(ByteView message);

}  // namespace velun::platform::rtnl

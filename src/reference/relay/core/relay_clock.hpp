#pragma once
// The relay cores never read a clock: every call takes "now", and each core tells
// its adapter when it next wants to be woken.
#include <chrono>

namespace velun::reference {

using RelayClock = std::chrono::steady_clock;
using RelayTime = RelayClock::time_point;

}  // namespace velun::reference

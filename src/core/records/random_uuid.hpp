#pragma once
// A random (version 4) UUID in its canonical upper-case text form,
// for example "6F9619FF-8B86-4D11-B42D-00C04FC964FF".
#include <string>

namespace velun {

std::string randomUuidString();

}  // namespace velun

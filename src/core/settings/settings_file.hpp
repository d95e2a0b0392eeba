#pragma once
// Creating the settings file and its directory with modes that keep the stored
// password from other users.
#include <string>
#include <system_error>

namespace velun {

// Creates path (and its missing parent directory) when absent; leaves an existing
// file as it is.
std::error_code createPrivateFile(const std::string& path, const char* groupName);

}  // namespace velun

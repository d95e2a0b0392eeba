#pragma once
// velund's private state directory (applied network state, DNS backup, the saved
// tunnel configuration). A missing one is created 0700; an existing one is checked and
// never changed: it must be a directory of velund's own user that nobody else may
// enter. Its mode is set where it is made (the unit's StateDirectoryMode, or here).
#include <string>
#include <system_error>

namespace velun::daemon {

// On failure `problem` says what is wrong and how to put it right.
std::error_code preparePrivateDirectory(const std::string& path, std::string& problem);

}  // namespace velun::daemon

#pragma once
// Runs a helper program (resolvconf) with text on its standard input and a
// deadline; a helper that hangs is killed.
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace velun::platform {

std::error_code runCommand(const std::vector<std::string>& argv, const std::string& input,
                           std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// The first executable among `candidates`, or empty.
std::string findExecutable(const std::vector<std::string>& candidates);

}  // namespace velun::platform

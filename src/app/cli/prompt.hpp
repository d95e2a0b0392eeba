#pragma once
// Reading a line from the user, with the terminal's echo off for passwords.
#include <iosfwd>
#include <optional>
#include <string>

namespace velun::cli {

// None at the end of input.
std::optional<std::string> promptLine(std::istream& in, std::ostream& out, const std::string& label, bool hidden);

}  // namespace velun::cli

#pragma once
// Small UTF-8 helpers for text that came from JSON or is about to go into it.
#include <optional>
#include <string_view>
#include <vector>

namespace velun::utf8 {

bool isValid(std::string_view text);

// The text cut into its code points (each a slice of the text), none if not valid UTF-8.
std::optional<std::vector<std::string_view>> codePoints(std::string_view text);

}  // namespace velun::utf8

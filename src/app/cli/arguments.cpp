/*
 * Walks the words once, left to right. A word of -- ends option parsing, and every word after it
 * is positional. A word that does not start with -- is positional. An accepted option takes the
 * next word as its value.
 */
#include "app/cli/arguments.hpp"

namespace velun::cli {

std::optional<Arguments> Arguments::parse(std::span<const std::string> words, const ArgumentSpec& accepted,
                                          std::string& error) {
  Arguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      arguments.positional_.insert(arguments.positional_.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   words.end());
      break;
    }
    // Words such as -h or plain text stay positional; only a word of the form --name is looked up
    // in the spec.
    if (!word.starts_with("--") || word.size() == 2) {
      arguments.positional_.push_back(word);
    } else if (accepted.switches.count(word) > 0) {
      arguments.switches_.insert(word);
    } else if (accepted.options.count(word) > 0) {
      if (i + 1 >= words.size()) {
        error = word + " needs a value";
        return std::nullopt;
      }
      // A repeated option keeps its last value. The value word is taken as it is, even when it
      // starts with --: in "--entry --exit", --exit is stored as the entry.
      arguments.options_[word] = words[++i];
    } else {
      error = "unknown option " + word;
      return std::nullopt;
    }
  }
  return arguments;
}

std::optional<std::string> Arguments::option(const std::string& name) const {
  const auto it = options_.find(name);
  return it == options_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace velun::cli

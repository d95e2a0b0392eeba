#pragma once
// The words after a command: "--name value" options, "--flag" switches and
// positional words. Each command declares which options and switches it takes.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velun::cli {

struct ArgumentSpec {
  std::set<std::string> options;   // take a value
  std::set<std::string> switches;  // take none
};

class Arguments {
 public:
  // Fails with a message for an unknown option or an option without its value.
  static std::optional<Arguments> parse(std::span<const std::string> words, const ArgumentSpec& accepted,
                                        std::string& error);

  std::optional<std::string> option(const std::string& name) const;
  bool has(const std::string& name) const { return switches_.count(name) > 0 || options_.count(name) > 0; }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> options_;
  std::set<std::string> switches_;
  std::vector<std::string> positional_;
};

}  // namespace velun::cli

/*
 * Scrambles and unscrambles dotted relay addresses by XOR chaining. Each component is parsed to a
 * signed integer. The first is XORed with the mask and each later one with its neighbour.
 * Scrambling chains over its own outputs and unscrambling over its inputs, so each undoes the
 * other.
 */
#include "core/records/relay_address.hpp"

#include <charconv>
#include <vector>

namespace velun {
namespace {

// Always yields at least one part: "" gives [""], and "a..b" gives ["a", "", "b"].
std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A whole component as a signed decimal (an optional leading sign), else 0.
std::int64_t componentValue(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars rejects a leading plus, so it is stripped here. This check keeps "+-1" from then
    // reading as -1; it gives 0.
    if (!text.empty() && text.front() == '-') return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow, trailing characters or empty text give 0. For example, "12a" and "" both give 0.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

std::vector<std::int64_t> components(std::string_view text) {
  std::vector<std::int64_t> values;
  for (std::string_view part : splitAtDots(text)) values.push_back(componentValue(part));
  return values;
}

std::string join(const std::vector<std::int64_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

std::string relayAddress(std::string_view scrambled) {
  const std::vector<std::int64_t> y = components(scrambled);
  std::vector<std::int64_t> x(y.size());
  // components never returns an empty vector, so index 0 exists. Example: scrambled "91.89" with
  // mask 90 gives 91^90 = 1 and 91^89 = 2, so the result is "1.2".
  x[0] = y[0] ^ RELAY_ADDRESS_MASK;
  for (std::size_t k = 1; k < y.size(); ++k) x[k] = y[k - 1] ^ y[k];
  return join(x);
}

std::string scrambleRelayAddress(std::string_view plain) {
  const std::vector<std::int64_t> x = components(plain);
  std::vector<std::int64_t> y(x.size());
  y[0] = x[0] ^ RELAY_ADDRESS_MASK;
  // Chains over the previous output, so "1.2" gives 1^90 = 91 and then 91^2 = 89, which is
  // "91.89".
  for (std::size_t k = 1; k < x.size(); ++k) y[k] = y[k - 1] ^ x[k];
  return join(y);
}

}  // namespace velun

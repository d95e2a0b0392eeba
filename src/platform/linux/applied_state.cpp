/*
 * Converts AppliedState to and from a JSON document and stores it in a file. encodeAppliedState
 * writes the fields in a fixed order with a version number and leaves out absent optional values.
 * decodeAppliedState parses strictly through Reader, which records any missing or mistyped field
 * in one ok flag and carries on with default values, so a single check at the end rejects the
 * whole file. AppliedStateStore joins these to readFile and writeFileAtomically: a missing file
 * loads as an empty state, and saving an empty state deletes the file.
 */
#include "platform/linux/applied_state.hpp"

#include <nlohmann/json.hpp>

#include "platform/linux/atomic_file.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

using nlohmann::ordered_json;
constexpr int kVersion = 1;
// 1 << 20 caps the file at 1,048,576 bytes; past that, readFile fails with fileTooLarge.
constexpr std::size_t kMaxStateFileSize = 1 << 20;

ordered_json routeJson(const RouteSpec& route) {
  ordered_json j;
  j["destination"] = route.destination.toString();
  j["table"] = route.table;
  j["oif"] = route.oif;
  // The gateway is left out when absent, so the decoder's optionalText can tell a missing gateway
  // apart from a malformed one.
  if (route.gateway) j["gateway"] = route.gateway->toString();
  return j;
}

ordered_json ruleJson(const RuleSpec& rule) {
  ordered_json j;
  j["priority"] = rule.priority;
  j["table"] = rule.table;
  if (rule.fwmark) j["fwmark"] = *rule.fwmark;
  j["invert"] = rule.invert;
  if (rule.suppressPrefixLength) j["suppressPrefixLength"] = *rule.suppressPrefixLength;
  return j;
}

// Every accessor checks the type first: the file is input like any other.
struct Reader {
  // ok is cleared by the first failure and never set back. Accessors still return a default so
  // that decoding can continue to the end.
  bool ok = true;

  const ordered_json* field(const ordered_json& object, const char* key) {
    // A route or rule entry that is not an object fails the read here.
    if (!object.is_object()) {
      ok = false;
      return nullptr;
    }
    const auto it = object.find(key);
    // A missing key is not an error at this level. The required accessors treat it as a failure,
    // while the optional ones treat it as absent.
    return it == object.end() ? nullptr : &*it;
  }
  std::uint32_t u32(const ordered_json& object, const char* key) {
    const auto* value = field(object, key);
    // Negative and fractional numbers fail is_number_unsigned, and anything above 4294967295 fails
    // the range check, so the cast below never truncates.
    if (value == nullptr || !value->is_number_unsigned() || value->get<std::uint64_t>() > 0xffffffffu) {
      ok = false;
      return 0;
    }
    return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  }
  std::optional<std::uint32_t> optionalU32(const ordered_json& object, const char* key) {
    // A key that is present but has the wrong type still fails, because u32 then runs its own
    // checks.
    if (field(object, key) == nullptr) return std::nullopt;
    return u32(object, key);
  }
  std::string text(const ordered_json& object, const char* key) {
    const auto* value = field(object, key);
    if (value == nullptr || !value->is_string()) {
      ok = false;
      return {};
    }
    return value->get<std::string>();
  }
  std::optional<std::string> optionalText(const ordered_json& object, const char* key) {
    if (field(object, key) == nullptr) return std::nullopt;
    return text(object, key);
  }
  bool boolean(const ordered_json& object, const char* key) {
    const auto* value = field(object, key);
    if (value == nullptr || !value->is_boolean()) {
      ok = false;
      return false;
    }
    return value->get<bool>();
  }
  Ipv4Prefix prefix(const std::string& textValue) {
    const auto parsed = Ipv4Prefix::parse(textValue);
    if (!parsed) ok = false;
    // A bad prefix becomes a default Ipv4Prefix with ok cleared, so the caller's list keeps one
    // entry per element.
    return parsed.value_or(Ipv4Prefix{});
  }
  const ordered_json& array(const ordered_json& object, const char* key) {
    // A static empty array lets callers loop over the result even when the field is missing or is
    // not an array.
    static const ordered_json empty = ordered_json::array();
    const auto* value = field(object, key);
    if (value == nullptr || !value->is_array()) {
      ok = false;
      return empty;
    }
    return *value;
  }
};

}  // namespace

std::string encodeAppliedState(const AppliedState& state) {
  ordered_json j;
  j["version"] = kVersion;
  j["interfaceName"] = state.interfaceName;
  j["interfaceIndex"] = state.interfaceIndex;
  j["addresses"] = ordered_json::array();
  for (const auto& address : state.addresses) j["addresses"].push_back(address.toString());
  j["routes"] = ordered_json::array();
  for (const auto& route : state.routes) j["routes"].push_back(routeJson(route));
  j["rules"] = ordered_json::array();
  for (const auto& rule : state.rules) j["rules"].push_back(ruleJson(rule));
  if (state.previousSrcValidMark) j["previousSrcValidMark"] = *state.previousSrcValidMark;
  j["firewall"] = state.firewall;
  if (state.dnsBackend) j["dnsBackend"] = *state.dnsBackend;
  return j.dump(2) + "\n";
}

Result<AppliedState> decodeAppliedState(std::string_view text) {
  // Passing false as the third argument makes parse return a discarded value instead of throwing
  // on malformed text.
  const auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return PlatformErrc::stateFileCorrupt;
  Reader r;
  // A missing or mistyped version reads as 0, which also fails this comparison.
  if (r.u32(j, "version") != kVersion) return PlatformErrc::stateFileCorrupt;
  AppliedState state;
  state.interfaceName = r.text(j, "interfaceName");
  // The index is checked here rather than through u32 so that it fits in int: only 0 through
  // 2147483647 is accepted.
  const auto* index = r.field(j, "interfaceIndex");
  if (index == nullptr || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
      index->get<std::int64_t>() > 0x7fffffff) {
    return PlatformErrc::stateFileCorrupt;
  }
  state.interfaceIndex = static_cast<int>(index->get<std::int64_t>());
  for (const auto& address : r.array(j, "addresses")) {
    // A non-string element is passed on as an empty string, so prefix() fails and clears ok.
    state.addresses.push_back(r.prefix(address.is_string() ? address.get<std::string>() : std::string()));
  }
  for (const auto& item : r.array(j, "routes")) {
    RouteSpec route;
    route.destination = r.prefix(r.text(item, "destination"));
    route.table = r.u32(item, "table");
    // The mask keeps the value inside int, so an oif above 2147483647 keeps only its low 31 bits;
    // for example, 2147483648 reads as 0.
    route.oif = static_cast<int>(r.u32(item, "oif") & 0x7fffffffu);
    if (const auto gateway = r.optionalText(item, "gateway")) {
      route.gateway = Ipv4Address::parse(*gateway);
      if (!route.gateway) r.ok = false;
    }
    state.routes.push_back(route);
  }
  for (const auto& item : r.array(j, "rules")) {
    RuleSpec rule;
    rule.priority = r.u32(item, "priority");
    rule.table = r.u32(item, "table");
    rule.fwmark = r.optionalU32(item, "fwmark");
    rule.invert = r.boolean(item, "invert");
    rule.suppressPrefixLength = r.optionalU32(item, "suppressPrefixLength");
    state.rules.push_back(rule);
  }
  state.previousSrcValidMark = r.optionalText(j, "previousSrcValidMark");
  state.firewall = r.boolean(j, "firewall");
  state.dnsBackend = r.optionalText(j, "dnsBackend");
  // Every field error above is reported here at once, so a partly decoded state is never returned.
  if (!r.ok) return PlatformErrc::stateFileCorrupt;
  return state;
}

Result<AppliedState> AppliedStateStore::load() const {
  auto text = readFile(path_, kMaxStateFileSize);
  if (!text) {
    // No file means nothing was recorded as applied, which is not an error.
    if (text.error() == std::errc::no_such_file_or_directory) return AppliedState{};
    return text.error();
  }
  return decodeAppliedState(*text);
}

std::error_code AppliedStateStore::save(const AppliedState& state) const {
  // removeFile treats a file that is already gone as success, so saving an empty state twice
  // works.
  if (state.empty()) return removeFile(path_);
  // Mode 0600 makes the file readable and writable by its owner only.
  return writeFileAtomically(path_, encodeAppliedState(state), 0600);
}

}  // namespace velun::platform

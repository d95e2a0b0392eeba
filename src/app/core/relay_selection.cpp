/*
 * Matching follows a fixed precedence: a plain number is always taken as a position, then come
 * names and two-letter country codes, compared case-insensitively byte by byte. The reverse
 * lookups map velund's relay address and country-region exit code back to list entries, and
 * withRelayNames uses them to rewrite a status object. A miss is reported as a SelectionErrc in
 * its own category.
 */
#include "app/core/relay_selection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velun::app {
namespace {

class SelectionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.selection"; }
  // Any value other than noSuchEntryRelay gets the exit-location message.
  std::string message(int value) const override {
    return static_cast<SelectionErrc>(value) == SelectionErrc::noSuchEntryRelay
               ? "there is no entry relay with that number, name or country code (see velun relays)"
               : "there is no exit location with that number, country code or name (see velun relays)";
  }
};

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Accepts only a whole unsigned decimal. "", "+1", "-1", "1a" and values beyond size_t give none,
// so such text falls through to the name checks.
std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isCountryCode(std::string_view text) {
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
         std::isalpha(static_cast<unsigned char>(text[1])) != 0;
}

// "DE1" or "DE-1": the country code and the region.
std::optional<std::pair<std::string_view, std::int64_t>> countryAndRegion(std::string_view text) {
  // Requiring three characters leaves a non-empty rest after the code. One dash is skipped, so
  // "DE-1" and "DE1" both give ("DE", 1), while "DE-" and "DE--1" give none.
  if (text.size() < 3 || !isCountryCode(text.substr(0, 2))) return std::nullopt;
  std::string_view rest = text.substr(2);
  if (rest.front() == '-') rest.remove_prefix(1);
  const std::optional<std::size_t> region = number(rest);
  if (!region) return std::nullopt;
  return std::pair{text.substr(0, 2), static_cast<std::int64_t>(*region)};
}

}  // namespace

std::error_code make_error_code(SelectionErrc e) noexcept {
  static const SelectionCategory category;
  return {static_cast<int>(e), category};
}

Result<std::size_t> findEntryRelay(const std::vector<ConnectorData>& entries, std::string_view text) {
  // A number never falls back to a name: "7" with five relays is an error even if a relay is named
  // "7".
  if (const std::optional<std::size_t> index = number(text)) {
    if (*index < entries.size()) return *index;
    return SelectionErrc::noSuchEntryRelay;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name && sameText(*entries[i].name, text)) return i;
  }
  // Names are tried before country codes, so a relay named like a code wins over the first relay
  // of that country.
  if (isCountryCode(text)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& geo = entries[i].geoInfo;
      if (geo && geo->countryCode && sameText(*geo->countryCode, text)) return i;
    }
  }
  return SelectionErrc::noSuchEntryRelay;
}

Result<std::size_t> findExitLocation(const std::vector<CountryRegionHostsData>& exits, std::string_view text) {
  if (const std::optional<std::size_t> index = number(text)) {
    if (*index < exits.size()) return *index;
    return SelectionErrc::noSuchExitLocation;
  }
  const auto countryRegion = countryAndRegion(text);
  for (std::size_t i = 0; i < exits.size(); ++i) {
    const CountryRegionHostsData& exit = exits[i];
    // Plain codes and country-region codes are checked in the same pass, so the earliest location
    // that matches either way wins; "DE" matches the first DE location, whatever its region.
    if (isCountryCode(text) && sameText(exit.countryCode, text)) return i;
    if (countryRegion && sameText(exit.countryCode, countryRegion->first) && exit.regionCode == countryRegion->second) {
      return i;
    }
  }
  // Location names come last, so a two-letter name that is also a country code is reached only
  // when no location has that code.
  for (std::size_t i = 0; i < exits.size(); ++i) {
    if (exits[i].location && sameText(*exits[i].location, text)) return i;
  }
  return SelectionErrc::noSuchExitLocation;
}

const ConnectorData* relayAtAddress(const std::vector<ConnectorData>& entries, std::string_view address) {
  if (address.empty()) return nullptr;
  for (const ConnectorData& relay : entries) {
    if (relay.geoInfo && relay.geoInfo->relayAddress() == address) return &relay;
  }
  return nullptr;
}

const CountryRegionHostsData* exitLocationNamed(const std::vector<CountryRegionHostsData>& exits,
                                                std::string_view reported) {
  const auto countryRegion = countryAndRegion(reported);
  if (!countryRegion) return nullptr;
  for (const CountryRegionHostsData& exit : exits) {
    if (sameText(exit.countryCode, countryRegion->first) && exit.regionCode == countryRegion->second) return &exit;
  }
  return nullptr;
}

nlohmann::json withRelayNames(nlohmann::json details, const std::vector<ConnectorData>& entries,
                              const std::vector<CountryRegionHostsData>& exits) {
  // details is taken by value and the rewritten copy is returned. A non-object comes back
  // unchanged, and a relay without a name keeps its bare address.
  if (!details.is_object()) return details;
  if (const auto relay = details.find("relay"); relay != details.end() && relay->is_string()) {
    const std::string address = relay->get<std::string>();
    if (const ConnectorData* known = relayAtAddress(entries, address); known != nullptr && known->name) {
      *relay = *known->name + " (" + address + ")";
    }
  }
  if (const auto exit = details.find("exitLocation"); exit != details.end() && exit->is_string()) {
    const std::string code = exit->get<std::string>();
    // A location without a name shows its code only, e.g. "DE (DE1)".
    if (const CountryRegionHostsData* known = exitLocationNamed(exits, code)) {
      *exit = known->countryCode + (known->location ? ", " + *known->location : std::string()) + " (" + code + ")";
    }
  }
  return details;
}

}  // namespace velun::app

/*
 * Converts between the compact exit relay text and a list of country and region pairs. The text is
 * split into Unicode code points, so one country code character may take several bytes. Decoding
 * and encoding are independent functions and share only the three-character grouping.
 */
#include "core/records/exit_relay_list.hpp"

#include "core/records/record_error.hpp"
#include "core/records/utf8.hpp"

namespace velun {

Result<std::vector<CountryRegionHostsData>> decodeExitRelayList(std::string_view text) {
  const auto points = utf8::codePoints(text);
  if (!points) return RecordErrc::invalidExitRelays;
  std::vector<CountryRegionHostsData> relays;
  // A wrong length is not an error here; only invalid UTF-8 above is. For example, "US1D" has four
  // code points and gives an empty list.
  if (points->empty() || points->size() % 3 != 0) return relays;
  relays.reserve(points->size() / 3);
  for (std::size_t i = 0; i < points->size(); i += 3) {
    const std::string_view digit = (*points)[i + 2];
    // Only an ASCII digit is accepted as the region. A multi-byte third character fails too.
    if (digit.size() != 1 || digit[0] < '0' || digit[0] > '9') return RecordErrc::invalidExitRelays;
    std::string countryCode((*points)[i]);
    countryCode += (*points)[i + 1];
    relays.emplace_back(std::move(countryCode), digit[0] - '0');
  }
  return relays;
}

Result<std::string> encodeExitRelayList(const std::vector<CountryRegionHostsData>& relays) {
  std::string text;
  for (const auto& relay : relays) {
    const auto points = utf8::codePoints(relay.countryCode);
    // The check comes before anything is appended, so a failing relay returns an error and no
    // partial text.
    if (!points || points->size() != 2 || relay.regionCode < 0 || relay.regionCode > 9) {
      return RecordErrc::unencodableExitRelay;
    }
    text += relay.countryCode;
    text.push_back(static_cast<char>('0' + relay.regionCode));
  }
  return text;
}

}  // namespace velun

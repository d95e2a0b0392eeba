// velun relays: fetches the relays the account may use and lists them, numbered from
// 0 (the numbers the connect command takes). --json prints one JSON object; --cached
// lists the stored reply without asking the dispatcher.
#include <nlohmann/json.hpp>

#include <iomanip>
#include <ostream>

#include "app/cli/arguments.hpp"
#include "app/core/relay_lists.hpp"
#include "app/cli/command_table.hpp"
#include "app/core/reply_code_message.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/records/transfer_protocol.hpp"
#include "core/settings/common.hpp"

namespace velun::cli {

using app::replyCodeMessage;
namespace {

// A protocol is listed only when it is both enabled and has a positive port, always in the order
// UDP, TCP, HTTP, WSS; a relay with all ports zero lists none.
std::vector<std::string> protocols(const ConnectorData& relay) {
  std::vector<std::string> names;
  if (relay.udpEnabled && relay.udpPort > 0) names.emplace_back(rawValue(TransferProtocol::UDP));
  if (relay.tcpEnabled && relay.tcpPort > 0) names.emplace_back(rawValue(TransferProtocol::TCP));
  if (relay.httpEnabled && relay.httpPort > 0) names.emplace_back(rawValue(TransferProtocol::HTTP));
  if (relay.wssEnabled && relay.wssPort > 0) names.emplace_back(rawValue(TransferProtocol::WSS));
  return names;
}

// Entry and exit indexes are positions in the vectors, the same numbers printText shows; missing
// names, countries, addresses and locations become JSON null rather than being left out, so every
// entry has the same fields.
void printJson(std::ostream& out, const Reply0x02Data& reply, const std::vector<ConnectorData>& relays,
               const std::vector<CountryRegionHostsData>& exits) {
  nlohmann::ordered_json json;
  json["replyCode"] = static_cast<int>(reply.replyCode);
  json["message"] = replyCodeMessage(reply.replyCode);
  json["entryRelays"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const ConnectorData& relay = relays[i];
    nlohmann::ordered_json entry;
    entry["index"] = i;
    entry["name"] = relay.name ? nlohmann::ordered_json(*relay.name) : nlohmann::ordered_json(nullptr);
    const std::optional<std::string> country = relay.geoInfo ? relay.geoInfo->countryCode : std::nullopt;
    entry["countryCode"] = country ? nlohmann::ordered_json(*country) : nlohmann::ordered_json(nullptr);
    const std::optional<std::string> address = relay.geoInfo ? relay.geoInfo->relayAddress() : std::nullopt;
    entry["address"] = address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr);
    entry["protocols"] = protocols(relay);
    entry["udpPort"] = relay.udpPort;
    entry["wssPort"] = relay.wssPort;
    json["entryRelays"].push_back(std::move(entry));
  }
  json["exitRelays"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < exits.size(); ++i) {
    nlohmann::ordered_json exit;
    exit["index"] = i;
    exit["countryCode"] = exits[i].countryCode;
    exit["location"] = exits[i].location ? nlohmann::ordered_json(*exits[i].location) : nlohmann::ordered_json(nullptr);
    exit["regionCode"] = exits[i].regionCode;
    exit["route"] = exits[i].route;
    json["exitRelays"].push_back(std::move(exit));
  }
  // Two-space indent; the replace handler swaps invalid UTF-8 in relay text for the replacement
  // character instead of letting dump throw.
  out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// One line per relay, with "UN" for a missing country and "-" for a missing name or address; an
// empty list prints "Not available" so both headings always appear.
void printText(std::ostream& out, const std::vector<ConnectorData>& relays,
               const std::vector<CountryRegionHostsData>& exits) {
  out << "Entry relays:\n";
  if (relays.empty()) out << "  Not available\n";
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const ConnectorData& relay = relays[i];
    const std::optional<std::string> country = relay.geoInfo ? relay.geoInfo->countryCode : std::nullopt;
    const std::optional<std::string> address = relay.geoInfo ? relay.geoInfo->relayAddress() : std::nullopt;
    out << "  " << std::setw(2) << i << "  " << country.value_or("UN") << "  " << relay.name.value_or("-") << "  "
        << address.value_or("-") << " ";
    for (const std::string& protocol : protocols(relay)) out << " " << protocol;
    out << "\n";
  }
  out << "Exit relays:\n";
  if (exits.empty()) out << "  Not available\n";
  for (std::size_t i = 0; i < exits.size(); ++i) {
    out << "  " << std::setw(2) << i << "  " << exits[i].countryCode << "  region " << exits[i].regionCode << "  route "
        << exits[i].route;
    if (exits[i].location) out << "  " << *exits[i].location;
    out << "\n";
  }
}

}  // namespace

// The reply comes either from the stored settings (--cached) or from a fresh login request to the
// dispatcher; both paths then share the listing, the not-signed-in check and the exit code.
int runRelays(CliContext& context) {
  std::string error;
  const std::optional<Arguments> args = Arguments::parse(context.words, {{}, {"--json", "--cached"}}, error);
  if (!args || !args->positional().empty()) {
    context.err << "velun relays: " << (error.empty() ? "unexpected words" : error) << "\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun relays: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  std::optional<Reply0x02Data> reply;
  if (args->has("--cached")) {
    auto stored = (*settings)->loadReply();
    if (!stored) {
      context.err << "velun relays: cannot read the settings: " << stored.error().message() << "\n";
      return EXIT_SETTINGS;
    }
    // The read succeeded but nothing is stored, which is a refusal, not a settings error.
    if (!*stored) {
      context.err << "velun relays: no stored reply; run velun relays without --cached\n";
      return EXIT_REFUSED;
    }
    reply = std::move(**stored);
  } else {
    DispatcherOutcome outcome;
    {
      EntryRelayDispatcherServiceViaProxy dispatcher(*settings, context.dispatcher);
      // The same login request as velun login, with the stored account; the dispatcher object is
      // gone before the outcome is read.
      outcome = dispatcher.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, context.dispatcherWait);
    }
    if (!outcome.answered()) {
      context.err << "velun relays: no reply from the dispatcher: " << describe(outcome.error) << "\n";
      return EXIT_NO_ANSWER;
    }
    reply = std::move(outcome.reply);
    // Like velun login, only non-success replies are stored here.
    if (reply->replyCode != ReplyCode::REPLY_CODE_SUCCESS) (*settings)->saveReply(*reply);
  }

  // Exit relays are derived from the entry relays, not read separately from the reply.
  const std::vector<ConnectorData> relays = app::entryRelaysOf(*reply);
  const std::vector<CountryRegionHostsData> exits = app::exitLocationsOf(relays);
  // Nobody signed in and the dispatcher refused the default account: say that, not
  // "Wrong username/password." for a password the user never typed.
  const bool signedIn = (*settings)->text("username").value_or(std::nullopt).value_or("") != "";
  if (!signedIn && reply->replyCode == ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD) {
    context.err << "velun relays: not signed in; run velun login\n";
    return EXIT_REFUSED;
  }
  // --json prints every answered reply, refused ones included, with its code and message; plain
  // text prints only the message for a refusal.
  if (args->has("--json")) {
    printJson(context.out, *reply, relays, exits);
  } else if (reply->replyCode != ReplyCode::REPLY_CODE_SUCCESS) {
    context.out << replyCodeMessage(reply->replyCode) << "\n";
  } else {
    printText(context.out, relays, exits);
  }
  return reply->replyCode == ReplyCode::REPLY_CODE_SUCCESS ? EXIT_OK : EXIT_REFUSED;
}

}  // namespace velun::cli

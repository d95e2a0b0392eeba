// velun account: the signed-in account's name, plan and expiry date.
// velun logout: forgets the stored account, token and relays, so that the next start
// needs a sign-in again; a running tunnel is stopped first.
#include <ostream>

#include "app/cli/command_table.hpp"
#include "app/core/account_information.hpp"
#include "app/core/packet_tunnel_provider_client.hpp"
#include "core/settings/common.hpp"

namespace velun::cli {

// --json counts only when it is the single word. Any other word list, including --json given
// twice, ends with EXIT_USAGE.
int runAccount(CliContext& context) {
  const bool json = context.words == std::vector<std::string>{"--json"};
  if (!context.words.empty() && !json) {
    context.err << "velun account: takes only --json\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun account: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  Result<std::optional<std::string>> stored = (*settings)->text("username");
  if (!stored) {
    context.err << "velun account: cannot read the settings: " << stored.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  // A missing key and an empty name both count as signed out, so accountInformation is only read
  // when a name is stored.
  if (!*stored || (*stored)->empty()) {
    context.err << "velun account: not signed in; run velun login\n";
    return EXIT_REFUSED;
  }
  const app::AccountInformation info = app::accountInformation(**settings);
  if (json) {
    // The JSON output keeps the expiry date as stored, which may be empty; the text output below
    // shows - for an empty date.
    context.out << nlohmann::json{{"username", **stored}, {"plan", info.plan}, {"expires", info.expirationDate}}.dump()
                << "\n";
  } else {
    context.out << "account: " << **stored << "\nplan:    " << info.plan
                << "\nexpires: " << (info.expirationDate.empty() ? "-" : info.expirationDate) << "\n";
  }
  return EXIT_OK;
}

int runLogout(CliContext& context) {
  if (!context.words.empty()) {
    context.err << "velun logout: takes no words\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun logout: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  app::PacketTunnelProviderClient client(*settings);
  // Status 0 and 1 count as not running, as in runDisconnect's wait, and any other state is
  // stopped first. A failed status query or a failed stop does not keep the settings from being
  // cleared.
  if (Result<app::VpnStatusView> status = client.status(); status && status->status != 0 && status->status != 1) {
    (void)client.stop();
  }
  // Keys are removed one at a time. The first failure ends the command, and the keys removed
  // before it stay removed.
  for (const char* key : {"username", "password", "token", "reply0x02", "plan", "mycoupon", "accountexpiration",
                          "promotionexpiration"}) {
    if (const std::error_code error = (*settings)->remove(key)) {
      context.err << "velun logout: cannot change the settings: " << error.message() << "\n";
      return EXIT_SETTINGS;
    }
  }
  context.out << "signed out\n";
  return EXIT_OK;
}

}  // namespace velun::cli

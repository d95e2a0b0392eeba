// velun login: stores the account name and password, signs in, and says whom it signed
// in, or prints the text of the refusing reply code. Exit code 0 only when the
// dispatcher answered success.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "app/cli/prompt.hpp"
#include "app/core/account_information.hpp"
#include "app/core/reply_code_message.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/settings/common.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::cli {

using app::replyCodeMessage;
namespace {

namespace key = settings_key;

// Strips leading and trailing whitespace; for "  ab " the first iterator lands on 'a' and the
// reverse search's base() lands just past 'b', giving "ab", while an all-space string leaves first
// at end and last at begin, so the guard returns empty text.
std::string trimmed(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Prints the reply code's text on standard output, as a dispatcher refusal would be, and gives the
// refusal exit code.
int refuse(CliContext& context, ReplyCode code) {
  context.out << replyCodeMessage(code) << "\n";
  return EXIT_REFUSED;
}

}  // namespace

int runLogin(CliContext& context) {
  std::string error;
  const std::optional<Arguments> args =
      Arguments::parse(context.words, {{"--username", "--password"}, {"--password-stdin"}}, error);
  if (!args || !args->positional().empty()) {
    context.err << "velun login: " << (error.empty() ? "unexpected words" : error) << "\n";
    return EXIT_USAGE;
  }
  std::optional<std::string> username = args->option("--username");
  std::optional<std::string> password = args->option("--password");
  if (password) {
    context.err << "velun login: warning: a password on the command line can be seen by other users of this "
                   "computer and stays in the shell's history; use --password-stdin or let velun ask for it\n";
  }
  // Prompts only on an interactive session, with echo left on.
  if (!username && context.interactive) username = promptLine(context.in, context.err, "Username: ", false);
  // With --password-stdin the line is read with no label and no echo change, so a piped password
  // works; otherwise the interactive prompt hides what is typed.
  if (!password && (args->has("--password-stdin") || context.interactive)) {
    password = promptLine(context.in, context.err, args->has("--password-stdin") ? "" : "Password: ",
                          !args->has("--password-stdin"));
  }
  // Also reached when a prompt hit the end of input, since promptLine then gives no value.
  if (!username || !password) {
    context.err << "velun login: give --username and --password (or --password-stdin)\n";
    return EXIT_USAGE;
  }

  auto settings = context.settings();
  if (!settings) {
    context.err << "velun login: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }
  Common& common = **settings;
  // The dispatcher request reads the account from the shared settings.
  if (common.setText(key::USERNAME, *username) || common.setText(key::PASSWORD, *password)) {
    context.err << "velun login: cannot store the account\n";
    return EXIT_SETTINGS;
  }
  if (trimmed(*username).empty() || password->empty()) {
    return refuse(context, ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD);
  }
  // The default account name, in any letter case, is refused as not activated without asking the
  // dispatcher.
  if (lowerCase(*username) == Common::DEFAULT_USERNAME) {
    return refuse(context, ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED);
  }

  DispatcherOutcome outcome;
  {
    // The dispatcher object lives only for this request; the outcome is read after it is gone.
    EntryRelayDispatcherServiceViaProxy dispatcher(*settings, context.dispatcher);
    outcome = dispatcher.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, context.dispatcherWait);
  }
  // Only this request's own reply counts: an older stored reply says nothing about it.
  if (!outcome.answered()) {
    context.out << replyCodeMessage(ReplyCode::REPLYCODE_UNKNOWN_ERROR) << "\n";
    context.err << "velun login: no reply from the dispatcher: " << describe(outcome.error) << "\n";
    return EXIT_NO_ANSWER;
  }
  const Reply0x02Data& reply = *outcome.reply;
  // A success is already stored; any other answer is stored too, so the apps show it.
  if (reply.replyCode != ReplyCode::REPLY_CODE_SUCCESS && common.saveReply(reply)) {
    context.err << "velun login: cannot store the reply\n";
  }
  // Empty username text makes velun relays treat the user as not signed in rather than repeat the
  // wrong-password message.
  if (reply.replyCode == ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD) {
    common.setText(key::USERNAME, "");
    common.setText(key::PASSWORD, "");
  }
  // Only success gives EXIT_OK; every other answered code prints its text and gives EXIT_REFUSED.
  if (reply.replyCode == ReplyCode::REPLY_CODE_SUCCESS) {
    context.out << "Signed in as " << *username << " (plan: " << app::planName(reply.plan) << ").\n"
                << "velun relays lists the relays; velun connect connects.\n";
    return EXIT_OK;
  }
  context.out << replyCodeMessage(reply.replyCode) << "\n";
  return EXIT_REFUSED;
}

}  // namespace velun::cli

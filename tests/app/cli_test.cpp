// The velun commands in-process, against the reference dispatcher on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "app/cli/command_table.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/settings_keys.hpp"
#include "loopback_dispatcher.hpp"

namespace velun::cli {
namespace {

using testing::LoopbackDispatcher;
using testing::TEST_PASSWORD;
using testing::TEST_USERNAME;
namespace key = settings_key;

// What one in-process command produced: its exit code and the text of its two streams. exit holds
// -1 until `runCommand` sets it.
struct Ran {
  int exit = -1;
  std::string out;
  std::string err;
};

// Fixture that mutes log lines, seeds the loopback dispatcher's account, and runs velun commands
// in-process through `run`.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogLinesMuted(true);
    dispatcher.put(LoopbackDispatcher::account());
  }
  void TearDown() override { setLogLinesMuted(false); }

  // Builds a `CliContext` over string streams with interactive false, so a command that would
  // prompt has to fail instead. Settings always come from the dispatcher's store, and requests go
  // to its client options.
  Ran run(std::vector<std::string> words, std::string input = "") {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    // words stays empty in the context because `runCommand` receives the words as its own
    // argument.
    CliContext context{.words = {},
                       .out = out,
                       .err = err,
                       .in = in,
                       .interactive = false,
                       .settings = [this] { return Result<std::shared_ptr<Common>>(dispatcher.commonPtr()); },
                       .dispatcher = dispatcher.clientOptions()};
    Ran ran;
    // `run` reads the streams only after the command returns, so `out` and `err` hold everything
    // it printed.
    ran.exit = runCommand(words, std::move(context));
    ran.out = out.str();
    ran.err = err.str();
    return ran;
  }

  std::string stored(std::string_view name) { return dispatcher.common().text(name)->value_or("<absent>"); }

  LoopbackDispatcher dispatcher;
};

TEST_F(Cli, LoginStoresTheAccountAndTheReply) {
  // --password-stdin takes the password from the input line. stdout names the plan and the next
  // commands, and stderr stays empty.
  const Ran ran = run({"login", "--username", TEST_USERNAME, "--password-stdin"}, std::string(TEST_PASSWORD) + "\n");
  EXPECT_EQ(ran.exit, EXIT_OK) << ran.err;
  EXPECT_EQ(ran.out, std::string("Signed in as ") + TEST_USERNAME +
                         " (plan: basic).\nvelun relays lists the relays; velun connect connects.\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(stored(key::USERNAME), TEST_USERNAME);
  EXPECT_EQ(stored(key::PASSWORD), TEST_PASSWORD);
  EXPECT_EQ((*dispatcher.common().loadReply())->replyCode, ReplyCode::REPLY_CODE_SUCCESS);
}

TEST_F(Cli, LoginRefusalsAndTheirTexts) {
  // A password given in the arguments is checked by the dispatcher and refused. The message goes
  // to stdout, the warning to stderr.
  Ran ran = run({"login", "--username", TEST_USERNAME, "--password", "wrong"});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "Wrong username/password.\n");
  // A password in the arguments is visible to others: velun says so and how to avoid it.
  EXPECT_NE(ran.err.find("--password-stdin"), std::string::npos) << ran.err;
  EXPECT_EQ(stored(key::USERNAME), "");  // cleared after a wrong password
  EXPECT_EQ(stored(key::PASSWORD), "");

  // On device overflow the name is kept, and the refusing reply itself is stored, not the earlier
  // one.
  reference::Account account = LoopbackDispatcher::account();
  account.deviceLimit = 0;
  dispatcher.put(account);
  ran = run({"login", "--username", TEST_USERNAME, "--password", TEST_PASSWORD});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "Too many devices share the same account.\n");
  EXPECT_EQ(stored(key::USERNAME), TEST_USERNAME);  // kept
  EXPECT_EQ((*dispatcher.common().loadReply())->replyCode, ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW);
}

TEST_F(Cli, LoginRefusesWithoutAskingTheDispatcher) {
  // The blank name and the guest name are refused locally; the empty posts list shows no request
  // went out.
  Ran ran = run({"login", "--username", "   ", "--password", "x"});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "Wrong username/password.\n");
  ran = run({"login", "--username", "GUEST@VELUN.APP", "--password", "x"});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "Account is not activated.\n");
  EXPECT_TRUE(dispatcher.service().posts().empty());
}

TEST_F(Cli, LoginWithoutAnAnswerIgnoresAnOlderStoredReply) {
  ASSERT_EQ(run({"login", "--username", TEST_USERNAME, "--password", TEST_PASSWORD}).exit, EXIT_OK);
  dispatcher.setPages({}, {});
  const Ran ran = run({"login", "--username", TEST_USERNAME, "--password", TEST_PASSWORD});
  // A login that gets no answer exits with EXIT_NO_ANSWER, which is distinct from EXIT_REFUSED.
  EXPECT_EQ(ran.exit, EXIT_NO_ANSWER);
  EXPECT_EQ(ran.out, "Failed to refresh relay list due to unknown error.\n");
  // The earlier success stays stored: a failed request replaces nothing.
  EXPECT_EQ((*dispatcher.common().loadReply())->replyCode, ReplyCode::REPLY_CODE_SUCCESS);
}

TEST_F(Cli, LoginUsage) {
  // Usage errors: a flag without its value, an unknown flag, a missing password without a terminal
  // to ask on, an unknown command, and no words at all.
  EXPECT_EQ(run({"login", "--username"}).exit, EXIT_USAGE);
  EXPECT_EQ(run({"login", "--bogus", "x"}).exit, EXIT_USAGE);
  EXPECT_EQ(run({"login", "--username", "a"}).exit, EXIT_USAGE);  // no password and no terminal
  EXPECT_EQ(run({"nonsense"}).exit, EXIT_USAGE);
  EXPECT_EQ(run({}).exit, EXIT_USAGE);
}

TEST_F(Cli, RelaysAsJsonAndText) {
  dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  // --json prints the reply code, each entry relay with its protocols in order, and each exit
  // relay with its index.
  const Ran json = run({"relays", "--json"});
  ASSERT_EQ(json.exit, EXIT_OK) << json.err;
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["replyCode"], 0);
  ASSERT_EQ(parsed["entryRelays"].size(), 1u);
  EXPECT_EQ(parsed["entryRelays"][0]["address"], "127.0.0.1");
  EXPECT_EQ(parsed["entryRelays"][0]["protocols"], nlohmann::json::array({"UDP", "WSS"}));
  ASSERT_EQ(parsed["exitRelays"].size(), 2u);
  EXPECT_EQ(parsed["exitRelays"][1]["countryCode"], "DE");
  EXPECT_EQ(parsed["exitRelays"][1]["index"], 1);

  // --cached answers from the stored reply. The single post counted below is the one made by the
  // JSON run above.
  const Ran text = run({"relays", "--cached"});
  EXPECT_EQ(text.exit, EXIT_OK);
  EXPECT_NE(text.out.find("Entry relays:\n   0  JP  entry-1  127.0.0.1  UDP WSS\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Exit relays:\n   0  US  region 1  route 0\n   1  DE  region 2"), std::string::npos);
  EXPECT_EQ(dispatcher.service().posts().size(), 1u);  // --cached asked nobody
}

TEST_F(Cli, RelaysForARefusedAccount) {
  // A stored wrong password makes the relay fetch end in a refusal, in both text and JSON modes.
  dispatcher.signInAs(TEST_USERNAME, "wrong");
  const Ran ran = run({"relays"});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "Wrong username/password.\n");
  EXPECT_EQ(run({"relays", "--json"}).exit, EXIT_REFUSED);
}

// For each setting, a success means get prints exactly the value set. A refusal or usage error
// leaves the stored value as it was.
TEST_F(Cli, SettingsAreCheckedBeforeTheyAreStored) {
  struct Case {
    std::string key, value;
    int exit;
  };
  DispatcherProxy proxy = testing::proxyAt("127.0.0.1", "c");
  DispatcherProxy decoy = testing::proxyAt("127.0.0.1", "c", true);
  DispatcherProxy shortHost = testing::proxyAt("abc", "c");
  const std::vector<Case> cases = {
      {"proxyurl", encryptText("https://127.0.0.1:8443/p"), EXIT_OK},
      {"proxyurl", "https://127.0.0.1:8443/p", EXIT_REFUSED},  // not enciphered
      {"proxyurl2", encryptText("ftp://x/y"), EXIT_REFUSED},
      {"proxyImported", *proxy.toHex(), EXIT_OK},
      {"proxyImported", *decoy.toHex(), EXIT_REFUSED},
      {"proxyImported", *shortHost.toHex(), EXIT_REFUSED},
      {"proxyImported", "0100", EXIT_REFUSED},
      {"mtu", "1400", EXIT_OK},
      {"mtu", "100", EXIT_REFUSED},
      {"autoReconnect", "true", EXIT_OK},
      {"autoReconnect", "yes please", EXIT_REFUSED},
      {"clientCountryCode", "de", EXIT_REFUSED},
      {"protocolSelected", "WSS_UDP", EXIT_OK},
      {"reply0x02", "{}", EXIT_USAGE},  // not a key a user sets
  };
  for (const Case& c : cases) {
    // The earlier value is read first, possibly "<absent>", so a refusal can be shown to have
    // changed nothing.
    const std::string before = stored(c.key);
    EXPECT_EQ(run({"settings", "set", c.key, c.value}).exit, c.exit) << c.key << " " << c.value;
    if (c.exit == EXIT_OK) {
      EXPECT_EQ(run({"settings", "get", c.key}).out, c.value + "\n") << c.key;
    } else {
      EXPECT_EQ(stored(c.key), before) << c.key;
    }
  }
  // After unset, get exits refused rather than printing an empty line. password is not a key get
  // accepts, so it is a usage error.
  EXPECT_EQ(run({"settings", "unset", "proxyImported"}).exit, EXIT_OK);
  EXPECT_EQ(run({"settings", "get", "proxyImported"}).exit, EXIT_REFUSED);
  EXPECT_EQ(run({"settings", "get", "password"}).exit, EXIT_USAGE);
  EXPECT_EQ(run({"settings", "get"}).exit, EXIT_USAGE);
}

// Keys owned by velund appear in the keys list but are set through velund. The control socket
// points at a path that cannot exist.
TEST_F(Cli, VelundsOwnSettingsAreListedAndGoToVelund) {
  const Ran keys = run({"settings", "keys"});
  for (const char* key : {"lockdown", "allowLocalNetwork", "autoConnect"}) {
    EXPECT_NE(keys.out.find(std::string(key) + "\n"), std::string::npos) << key;
  }
  // They never land in the shared settings: without velund there is no answer.
  ::setenv("VELUN_CONTROL_SOCKET", "/nonexistent/velund.sock", 1);
  // "maybe" is refused before velund is contacted, so this is EXIT_REFUSED rather than no answer.
  EXPECT_EQ(run({"settings", "set", "lockdown", "maybe"}).exit, EXIT_REFUSED);
  const Ran set = run({"settings", "set", "lockdown", "true"});
  EXPECT_EQ(set.exit, EXIT_NO_ANSWER);
  EXPECT_NE(set.err.find("velund is not reachable"), std::string::npos) << set.err;
  EXPECT_EQ(stored("lockdown"), "<absent>");
  ::unsetenv("VELUN_CONTROL_SOCKET");
}

// After login, account --json shows the name and a non-empty plan. Logout removes both the name
// and the stored reply, after which account and connect both refuse.
TEST_F(Cli, AccountAfterSignInAndNothingAfterLogout) {
  ASSERT_EQ(run({"login", "--username", TEST_USERNAME, "--password-stdin"}, std::string(TEST_PASSWORD) + "\n").exit,
            EXIT_OK);
  const Ran account = run({"account", "--json"});
  ASSERT_EQ(account.exit, EXIT_OK) << account.err;
  const auto json = nlohmann::json::parse(account.out);
  EXPECT_EQ(json["username"], TEST_USERNAME);
  EXPECT_FALSE(json["plan"].get<std::string>().empty());
  const Ran logout = run({"logout"});
  EXPECT_EQ(logout.exit, EXIT_OK) << logout.err;
  EXPECT_EQ(stored("username"), "<absent>");
  EXPECT_EQ(stored("reply0x02"), "<absent>");
  EXPECT_EQ(run({"account"}).exit, EXIT_REFUSED);
  EXPECT_EQ(run({"connect"}).exit, EXIT_REFUSED);
}

TEST_F(Cli, HelpForEveryCommandAndTheVersion) {
  // Every command in the table answers --help and -h with its usage line first, and help with its
  // name prints the same text.
  for (const Command& command : commandTable()) {
    for (const char* flag : {"--help", "-h"}) {
      const Ran ran = run({std::string(command.name), flag});
      EXPECT_EQ(ran.exit, EXIT_OK) << command.name << " " << flag << ": " << ran.err;
      EXPECT_TRUE(ran.out.starts_with("usage: " + std::string(command.usage) + "\n")) << ran.out;
    }
    const Ran help = run({"help", std::string(command.name)});
    EXPECT_EQ(help.exit, EXIT_OK);
    EXPECT_EQ(help.out, run({std::string(command.name), "--help"}).out);
  }
  // --help wins over whatever else is on the line, and nothing runs.
  EXPECT_EQ(run({"login", "--username", "x", "--help"}).exit, EXIT_OK);
  EXPECT_TRUE(dispatcher.service().posts().empty());
  const Ran all = run({"help"});
  EXPECT_EQ(all.exit, EXIT_OK);
  for (const Command& command : commandTable()) EXPECT_NE(all.out.find(command.usage), std::string::npos);
  EXPECT_EQ(run({"help", "nonsense"}).exit, EXIT_USAGE);
  const Ran version = run({"--version"});
  EXPECT_EQ(version.exit, EXIT_OK);
  EXPECT_TRUE(version.out.starts_with("velun ")) << version.out;
  EXPECT_EQ(version.out, run({"version"}).out);
}

// Close misspellings get a suggestion on stderr with a usage exit. "xyzzy" is too far from any
// command and gets only the unknown-command line.
TEST_F(Cli, AMistypedCommandGetsASuggestion) {
  const std::pair<const char*, const char*> cases[] = {
      {"conect", "connect"}, {"stauts", "status"}, {"realys", "relays"}, {"disconect", "disconnect"},
      {"logni", "login"},    {"sett", "settings"}, {"hlep", "help"},
  };
  for (const auto& [typed, meant] : cases) {
    const Ran ran = run({typed});
    EXPECT_EQ(ran.exit, EXIT_USAGE) << typed;
    EXPECT_NE(ran.err.find(std::string("Did you mean this?\n    velun ") + meant + "\n"), std::string::npos)
        << typed << ": " << ran.err;
  }
  const Ran far = run({"xyzzy"});
  EXPECT_EQ(far.exit, EXIT_USAGE);
  EXPECT_EQ(far.err, "velun: unknown command xyzzy (see velun help)\n");
}

// --entry and --exit take a number, a name or a country code; a wrong one is a usage
// error that says where to look, before velund is asked anything.
TEST_F(Cli, ConnectFindsRelaysByNameOrCountry) {
  dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  // The relays run stores the reply that connect's name and country lookups then read.
  ASSERT_EQ(run({"relays"}).exit, EXIT_OK);
  ::setenv("VELUN_CONTROL_SOCKET", dispatcher.dir().file("no-velund.sock").c_str(), 1);
  struct Case {
    std::vector<std::string> words;
    int exit;
    const char* autoexit;  // stored once the choice was made
  };
  // The cases run in order against one store. "jp" and "us" match regardless of case. The three
  // usage failures store no choice, so autoexit keeps the "1" written by the third case.
  const Case cases[] = {
      {{"connect", "--entry", "entry-1", "--exit", "DE"}, EXIT_NO_ANSWER, "1"},
      {{"connect", "--entry", "jp", "--exit", "us"}, EXIT_NO_ANSWER, "0"},
      {{"connect", "--entry", "0", "--exit", "DE2"}, EXIT_NO_ANSWER, "1"},
      {{"connect", "--exit", "FR"}, EXIT_USAGE, "1"},
      {{"connect", "--entry", "nowhere"}, EXIT_USAGE, "1"},
      {{"connect", "--entry", "5"}, EXIT_USAGE, "1"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.words);
    EXPECT_EQ(ran.exit, c.exit) << c.words.back() << ": " << ran.err;
    EXPECT_EQ(stored("autoexit"), c.autoexit) << c.words.back();
    if (c.exit == EXIT_USAGE) {
      EXPECT_NE(ran.err.find("see velun relays"), std::string::npos) << ran.err;
    }
    // velund is not there: the user is told what to do, not "No such file or directory".
    if (c.exit == EXIT_NO_ANSWER) {
      EXPECT_NE(ran.err.find("systemctl start velund"), std::string::npos) << ran.err;
    }
  }
  ::unsetenv("VELUN_CONTROL_SOCKET");
}

// The entry relay offers both UDP and WSS, so wss-udp is used silently. After its WSS is switched
// off and saved, connect names UDP as the substitute.
TEST_F(Cli, ConnectSaysWhenTheChosenProtocolIsNotOffered) {
  dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  ASSERT_EQ(run({"relays"}).exit, EXIT_OK);
  // The stored relay offers UDP and WSS: WSS_UDP is used as chosen, without a word.
  ::setenv("VELUN_CONTROL_SOCKET", dispatcher.dir().file("no-velund.sock").c_str(), 1);
  Ran ran = run({"connect", "--protocol", "wss-udp"});
  EXPECT_EQ(ran.err.find("instead of"), std::string::npos) << ran.err;
  // Without WSS on the relay, velun says which protocol it uses instead.
  Reply0x02Data reply = **dispatcher.common().loadReply();
  (*reply.entryRelays)[0].wssEnabled = false;
  // The edited reply is saved straight into the store, so the next connect reads it without any
  // request.
  ASSERT_FALSE(dispatcher.common().saveReply(reply));
  ran = run({"connect", "--protocol", "wss-udp"});
  EXPECT_NE(ran.err.find("This relay does not offer WSS, so Velun connects with UDP instead of WSS with UDP."),
            std::string::npos)
      << ran.err;
  ::unsetenv("VELUN_CONTROL_SOCKET");
}

TEST_F(Cli, NobodySignedInIsSaidSo) {
  // The dispatcher here knows no guest: as a dispatcher that refuses the default account.
  reference::Account guest = reference::guestAccount(reference::ReferenceDispatcher::systemClockMs());
  guest.password = "not the default";
  dispatcher.put(guest);
  const Ran ran = run({"relays"});
  EXPECT_EQ(ran.exit, EXIT_REFUSED);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "velun relays: not signed in; run velun login\n");
  EXPECT_EQ(run({"account"}).err, "velun account: not signed in; run velun login\n");
}

}  // namespace
}  // namespace velun::cli

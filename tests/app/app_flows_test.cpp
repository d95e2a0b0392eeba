// The app core's flows against the reference dispatcher on loopback: sign-in, the
// relay fetch, the connect choice, the first page, account information and settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/core/account_information.hpp"
#include "app/core/connection_choice.hpp"
#include "core/base/log.hpp"
#include "app/core/connect_action.hpp"
#include "app/core/connection_state.hpp"
#include "app/core/relay_fetch.hpp"
#include "app/core/reply_code_message.hpp"
#include "app/core/sign_in.hpp"
#include "app/core/sign_in_provider.hpp"
#include "app/core/user_settings.hpp"
#include "app/core/view_page.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/settings_keys.hpp"
#include "loopback_dispatcher.hpp"

namespace velun::app {
namespace {

using testing::LoopbackDispatcher;
using testing::TEST_PASSWORD;
using testing::TEST_USERNAME;
namespace key = settings_key;
using std::chrono::seconds;

// Fixture that mutes log lines and diagnostics and seeds the loopback dispatcher with its default
// account before each test, so every test starts from an account the dispatcher accepts. TearDown
// lifts both mutes so later suites print normally.
class AppFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogLinesMuted(true);
    velun::log::muteDiagnostics(true);
    dispatcher.put(LoopbackDispatcher::account());
  }
  void TearDown() override {
    setLogLinesMuted(false);
    velun::log::muteDiagnostics(false);
  }

  // Wraps `signIn` with the dispatcher's shared settings, its client options and a ten-second
  // limit, so each test passes only the typed credentials.
  SignInOutcome signInAs(const std::string& username, const std::string& password) {
    return signIn(dispatcher.commonPtr(), dispatcher.clientOptions(), username, password, seconds(10));
  }
  // Reads a text setting from the dispatcher's store and shows an unset key as "<absent>". This
  // lets tests tell a missing key apart from the empty string that a wrong password leaves behind.
  std::string stored(std::string_view name) { return dispatcher.common().text(name)->value_or("<absent>"); }
  // Counts the requests the loopback service has received. Tests use it to prove that a path sent
  // nothing, or exactly one request.
  std::size_t posts() { return dispatcher.service().posts().size(); }

  LoopbackDispatcher dispatcher;
};

// Table test of `observeStatus`. Each status must map to a connected/stable pair, be stored under
// `STORED_VPN_STATUS_KEY` and be read back unchanged. Per the table, only 3 is connected; 0, 1 and
// 3 are stable; 2, 4, 5, 6 and -1 are neither.
TEST(ConnectionStateTest, StatusMapping) {
  struct Case {
    int status;
    bool isConnected, isStable;
  };
  const Case cases[] = {{0, false, true},  {1, false, true},  {2, false, false}, {3, true, true},
                        {4, false, false}, {5, false, false}, {6, false, false}, {-1, false, false}};
  // A bare settings database in a temporary directory is enough, because only the stored status is
  // involved and no dispatcher is needed.
  testing::TempDir dir;
  auto common = *Common::open(dir.file("settings.db"));
  // Diagnostics are muted by hand because this plain TEST has no fixture SetUp to do it.
  velun::log::muteDiagnostics(true);
  for (const Case& c : cases) {
    const ConnectionState state = observeStatus(*common, c.status);
    // `ConnectionState` compares as a whole, so the raw status must be carried along with the two
    // flags for the case to match.
    EXPECT_EQ(state, (ConnectionState{c.isConnected, c.isStable, c.status})) << c.status;
    EXPECT_EQ(*common->integer(STORED_VPN_STATUS_KEY), c.status);
    // A new window starts from what was stored.
    EXPECT_EQ(storedConnectionState(*common), state) << c.status;
  }
  velun::log::muteDiagnostics(false);
  // Once the key is removed, the stored state falls back to status 0, not connected and stable.
  // This is the same triple that status 0 maps to in the table.
  ASSERT_FALSE(common->remove(STORED_VPN_STATUS_KEY));
  EXPECT_EQ(storedConnectionState(*common), (ConnectionState{false, true, 0}));
}

// A successful sign-in gives no alert and the connect page. It stores the typed username and keeps
// a reply that carries a token, which later fetches use.
TEST_F(AppFlows, SignInSuccessStoresTheReplyAndOpensTheConnectPage) {
  const SignInOutcome outcome = signInAs(TEST_USERNAME, TEST_PASSWORD);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_FALSE(outcome.showLoginFailureAlert);
  EXPECT_EQ(outcome.nextPage, ViewPage::ConnectView);
  EXPECT_EQ(stored(key::USERNAME), TEST_USERNAME);
  // `loadReply` returns a result around an optional. This line dereferences the result and checks
  // that a reply is present, so the next line can dereference it again and read its token.
  ASSERT_TRUE(*dispatcher.common().loadReply());
  EXPECT_TRUE((*dispatcher.common().loadReply())->token);
}

// These inputs are refused locally. A blank or whitespace-only name, or an empty password, gives
// the wrong-credentials code. The guest name gives not-activated. requestSent stays false in every
// case.
TEST_F(AppFlows, SignInRefusalsWithoutARequest) {
  struct Case {
    std::string username, password;
    ReplyCode expected;
  };
  // The guest name is refused both upper-case and lower-case, so that check does not depend on
  // letter case.
  const Case cases[] = {
      {"   ", "anything", ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD},
      {"", "anything", ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD},
      {TEST_USERNAME, "", ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD},
      {"GUEST@VELUN.APP", "zinc", ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED},
      {"guest@velun.app", "x", ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED},
  };
  for (const Case& c : cases) {
    const SignInOutcome outcome = signInAs(c.username, c.password);
    EXPECT_EQ(outcome.replyCode, c.expected) << "'" << c.username << "'";
    EXPECT_TRUE(outcome.showLoginFailureAlert);
    EXPECT_FALSE(outcome.nextPage);
    EXPECT_FALSE(outcome.requestSent);
    // What was typed is stored all the same: the next request reads it.
    EXPECT_EQ(stored(key::USERNAME), c.username);
  }
  // This one check after the loop covers all five cases: none of them posted anything to the
  // dispatcher.
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(replyCodeMessage(ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED), "Account is not activated.");
}

// Refusals that come from the dispatcher and need a real request. They differ in whether the
// stored account survives and whether the connect page still opens.
TEST_F(AppFlows, SignInAnswersOfTheDispatcher) {
  // Wrong password: the stored account is cleared.
  SignInOutcome outcome = signInAs(TEST_USERNAME, "wrong");
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD);
  EXPECT_TRUE(outcome.showLoginFailureAlert);
  EXPECT_EQ(stored(key::USERNAME), "");
  EXPECT_EQ(stored(key::PASSWORD), "");

  // Too many devices: the alert, and the account stays stored.
  reference::Account account = LoopbackDispatcher::account();
  // A device limit of zero makes every sign-in of this account exceed the limit.
  account.deviceLimit = 0;
  dispatcher.put(account);
  outcome = signInAs(TEST_USERNAME, TEST_PASSWORD);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW);
  EXPECT_TRUE(outcome.showLoginFailureAlert);
  EXPECT_FALSE(outcome.nextPage);
  EXPECT_EQ(replyCodeMessage(outcome.replyCode), "Too many devices share the same account.");
  EXPECT_EQ(stored(key::USERNAME), TEST_USERNAME);
  EXPECT_EQ(stored(key::PASSWORD), TEST_PASSWORD);

  // Expired: no alert, the connect page; its reply has no relays to offer.
  account = LoopbackDispatcher::account();
  // With this expiry the dispatcher answers expired, as the checks below show.
  account.accountExpireMs = 1000;
  dispatcher.put(account);
  outcome = signInAs(TEST_USERNAME, TEST_PASSWORD);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLYCODE_ACCOUNT_EXPIRED);
  EXPECT_FALSE(outcome.showLoginFailureAlert);
  EXPECT_EQ(outcome.nextPage, ViewPage::ConnectView);
  // The relay fetch after an expired sign-in sends no request. It repeats the expired code and
  // returns no connection info.
  const RelayFetchOutcome fetched = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), false);
  EXPECT_FALSE(fetched.requestSent);
  EXPECT_EQ(fetched.replyCode, ReplyCode::REPLYCODE_ACCOUNT_EXPIRED);
  EXPECT_FALSE(fetched.info);
}

TEST_F(AppFlows, SignInWithoutAReplyIsAnUnknownErrorWhateverWasStoredBefore) {
  // A first success stores a success reply. The failing sign-in below must not borrow its code
  // from that stored reply.
  ASSERT_EQ(signInAs(TEST_USERNAME, TEST_PASSWORD).replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  dispatcher.setPages({}, {});  // no proxy reachable any more
  const SignInOutcome outcome = signInAs(TEST_USERNAME, TEST_PASSWORD);
  EXPECT_TRUE(outcome.requestSent);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  EXPECT_TRUE(outcome.showLoginFailureAlert);
  EXPECT_FALSE(outcome.nextPage);
  // The outcome carries an error alongside the generic UNKNOWN_ERROR code, so the cause is kept
  // for the caller.
  EXPECT_TRUE(outcome.error);
  EXPECT_EQ(replyCodeMessage(outcome.replyCode), "Failed to refresh relay list due to unknown error.");
  // The earlier reply stays for the relays; it did not decide this sign-in.
  EXPECT_EQ((*dispatcher.common().loadReply())->replyCode, ReplyCode::REPLY_CODE_SUCCESS);
}

// `loginSynchronously` gets a 1.5 s limit against a port nobody answers. It must return unknown
// error within 8 s; that margin allows for a slow machine while still catching an unbounded wait.
TEST_F(AppFlows, SignInWaitIsBounded) {
  // Only the page answers; the proxy's address accepts nothing, so the wait must end.
  dispatcher.setPages({testing::proxyAt("127.0.0.2", "c")}, {});
  DispatcherServiceOptions options = dispatcher.clientOptions();
  options.proxyPort = 9;  // discard: nobody listens
  // The clock is read just before the call, so the measured time covers the whole login.
  const auto start = std::chrono::steady_clock::now();
  const ReplyCode code = loginSynchronously(dispatcher.commonPtr(), options, std::chrono::milliseconds(1500));
  EXPECT_EQ(code, ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(8));
}

// Fetch caching. Without refresh, a stored reply answers and nothing is posted. With refresh, a
// request is sent. A refresh that gets no answer still returns the earlier lists.
TEST_F(AppFlows, RelayFetchUsesTheStoredReplyUnlessRefreshed) {
  // The loopback helper's sign-in leaves no reply stored; the first fetch below has to post to get
  // one.
  dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  RelayFetchOutcome outcome = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), false);
  EXPECT_TRUE(outcome.requestSent);  // nothing stored yet
  ASSERT_TRUE(outcome.info);
  // The loopback dispatcher serves one entry relay and two exit relays, the second in DE. The
  // connect tests below rely on these same positions.
  EXPECT_EQ(outcome.info->entryRelays.size(), 1u);
  ASSERT_EQ(outcome.info->exitRelays.size(), 2u);
  EXPECT_EQ(outcome.info->exitRelays[1].countryCode, "DE");
  EXPECT_TRUE(outcome.info->clientToken);
  EXPECT_EQ(posts(), 1u);

  // A second fetch without refresh: posts stays at 1, so the stored reply answered.
  outcome = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), false);
  EXPECT_FALSE(outcome.requestSent);
  EXPECT_TRUE(outcome.info);
  EXPECT_EQ(posts(), 1u);

  outcome = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), true);
  EXPECT_TRUE(outcome.requestSent);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_EQ(posts(), 2u);

  // A refresh without an answer reports its own failure and keeps the lists.
  dispatcher.setPages({}, {});
  // The failed refresh returns UNKNOWN_ERROR yet still hands back info holding the earlier entry
  // relay.
  outcome = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), true);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->entryRelays.size(), 1u);
}

// Order of `connectAction`'s checks. Index and emptiness checks come first and store nothing. A
// missing token stops it only after the choice is stored. Only with a token is velund's client
// called.
TEST_F(AppFlows, ConnectChoosesCheckedPositionsAndNeedsAToken) {
  dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  RelayFetchOutcome fetched = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), false);
  ASSERT_TRUE(fetched.info);
  ConnectionInfo info = *fetched.info;
  // No velund listens here: nothing may be asked of it before the checks pass.
  PacketTunnelProviderClient client(dispatcher.commonPtr(), dispatcher.dir().file("absent.sock"),
                                    std::chrono::milliseconds(200));

  // With one entry relay, entry index 1 is out of range; with two exit relays, exit index 2 is.
  // Neither refusal stores "autoentry".
  EXPECT_EQ(connectAction(dispatcher.common(), info, 1, 0, client).error(), ChoiceErrc::entryIndexOutOfRange);
  EXPECT_EQ(connectAction(dispatcher.common(), info, 0, 2, client).error(), ChoiceErrc::exitIndexOutOfRange);
  EXPECT_EQ(stored("autoentry"), "<absent>");
  // A default-constructed `ConnectionInfo` has no entry relays. Even at positions 0, 0 this is
  // reported as `noEntryRelays`, ahead of the index checks.
  ConnectionInfo empty;
  EXPECT_EQ(connectAction(dispatcher.common(), empty, 0, 0, client).error(), ChoiceErrc::noEntryRelays);

  // An unknown "protocolSelected" is treated as nothing stored: WSS, which the relay offers.
  ASSERT_FALSE(dispatcher.common().setText(PROTOCOL_SELECTED_KEY, "CARRIER_PIGEON"));
  // A copy without the token, so `info` keeps its token for the final call below.
  ConnectionInfo withoutToken = info;
  withoutToken.clientToken.reset();
  // `connectAction` writes the chosen protocol and server into the info it is given, which is why
  // the copy's entry relay is inspected afterwards.
  EXPECT_EQ(connectAction(dispatcher.common(), withoutToken, 0, 1, client).error(), ConnectErrc::noClientToken);
  EXPECT_EQ(withoutToken.entryRelays[0].selectedProtocol, TransferProtocol::WSS);
  ASSERT_TRUE(withoutToken.entryRelays[0].selectedServer);
  // The server picked for entry 0 carries DE, the country of exit relay 1 chosen in this call.
  EXPECT_EQ(withoutToken.entryRelays[0].selectedServer->countryCode, "DE");
  EXPECT_EQ(stored("autoentry"), "0");
  EXPECT_EQ(stored("autoexit"), "1");
  // `storedRelayChoice` checks the stored positions against a relay list. The stored exit 1 fits
  // `info` and is kept; against the empty list it falls back to 0.
  EXPECT_EQ(storedRelayChoice(dispatcher.common(), info).exitIndex, 1u);
  EXPECT_EQ(storedRelayChoice(dispatcher.common(), empty).exitIndex, 0u);  // does not fit: the first

  // With a token, velund is asked; it is not there, and that is the answer.
  ASSERT_FALSE(dispatcher.common().setText(PROTOCOL_SELECTED_KEY, "UDP"));
  const Result<std::string> action = connectAction(dispatcher.common(), info, 0, 0, client);
  // The failure comes from the unreachable socket, yet UDP was already written into `info`'s entry
  // relay before the call was attempted.
  EXPECT_FALSE(action);
  EXPECT_EQ(info.entryRelays[0].selectedProtocol, TransferProtocol::UDP);
}

// A new installation has no stored account: the default one is the guest, whom the
// dispatcher knows (free plan), so the first fetch brings relays.
TEST_F(AppFlows, TheGuestGetsRelaysOnAFreePlan) {
  // SetUp signed nobody in, so this fetch runs with the default account.
  const RelayFetchOutcome outcome = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), false);
  EXPECT_EQ(outcome.replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->entryRelays.size(), 1u);
  ASSERT_TRUE(outcome.info->clientToken);
  EXPECT_EQ(outcome.info->clientToken->accountType, 1);  // free
  // `accountInformation` takes only the settings store. Plan and expiry come from what the fetch
  // just stored, without another request.
  EXPECT_EQ(accountInformation(dispatcher.common()).plan, "free");
  EXPECT_FALSE(accountInformation(dispatcher.common()).expirationDate.empty());
}

// The account sheet: a refused account changes nothing that was stored; an accepted
// one is kept with its reply.
TEST_F(AppFlows, TheSheetKeepsOnlyAnAcceptedAccount) {
  // A successful sign-in first stores the reply, plan and token. Each refused attempt below is
  // compared against this state.
  ASSERT_EQ(signInAs(TEST_USERNAME, TEST_PASSWORD).replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  const std::string replyBefore = stored(key::REPLY);
  const std::int64_t planBefore = *dispatcher.common().integer(key::PLAN);
  // Three refusals: an account the dispatcher does not know, a wrong password for the stored
  // account, and a blank name refused locally. Unlike `signIn`, a wrong password here clears
  // nothing.
  for (const auto& [user, password] : {std::pair{std::string("nobody@example.test"), std::string("x")},
                                       std::pair{std::string(TEST_USERNAME), std::string("wrong")},
                                       std::pair{std::string("  "), std::string("x")}}) {
    const SignInOutcome outcome =
        checkAndSaveAccount(dispatcher.commonPtr(), dispatcher.clientOptions(), user, password, seconds(10));
    EXPECT_FALSE(outcome.nextPage) << user;
    EXPECT_EQ(stored(key::USERNAME), TEST_USERNAME) << user;
    EXPECT_EQ(stored(key::PASSWORD), TEST_PASSWORD) << user;
    EXPECT_EQ(stored(key::REPLY), replyBefore) << user;
    EXPECT_EQ(*dispatcher.common().integer(key::PLAN), planBefore) << user;
    EXPECT_TRUE(*dispatcher.common().loadToken()) << user;
  }
  // A second dispatcher account with plan 4, so saving it shows in both the stored plan and the
  // stored names.
  reference::Account other = LoopbackDispatcher::account();
  other.username = "other@example.test";
  other.plan = 4;
  dispatcher.put(other);
  const SignInOutcome accepted = checkAndSaveAccount(dispatcher.commonPtr(), dispatcher.clientOptions(),
                                                     other.username, other.password, seconds(10));
  EXPECT_EQ(accepted.nextPage, ViewPage::ConnectView);
  EXPECT_EQ(stored(key::USERNAME), other.username);
  // An accepted account is written under both the USERNAME and IOS_USER_ID keys.
  EXPECT_EQ(stored(key::IOS_USER_ID), other.username);
  EXPECT_EQ(*dispatcher.common().integer(key::PLAN), 4);
}

// What the app prints while it fetches and signs in names no token, password or cookie.
TEST_F(AppFlows, TheOutputHoldsNoSecrets) {
  // Logging is switched on for this test only, since SetUp muted it. Capture starts afterwards, so
  // the text holds the real output of a sign-in and a refreshing fetch.
  velun::log::muteDiagnostics(false);
  setLogLinesMuted(false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const SignInOutcome signedIn = signInAs(TEST_USERNAME, TEST_PASSWORD);
  const RelayFetchOutcome fetched = fetchRelays(dispatcher.commonPtr(), dispatcher.clientOptions(), true);
  const std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  velun::log::muteDiagnostics(true);
  setLogLinesMuted(true);
  ASSERT_EQ(signedIn.replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  ASSERT_TRUE(fetched.info && fetched.info->clientToken && fetched.info->clientToken->signature);
  // Non-empty output proves logging was active; without it the absence checks below would pass
  // trivially.
  EXPECT_FALSE(output.empty());
  // The signature, the password and the cookie are searched as raw substrings of all captured
  // stdout and stderr.
  EXPECT_EQ(output.find(*fetched.info->clientToken->signature), std::string::npos);
  EXPECT_EQ(output.find(TEST_PASSWORD), std::string::npos);
  EXPECT_EQ(output.find("page1"), std::string::npos);  // the proxy's cookie
}

// On a first run, `initialViewPage` clears a stored reply and still returns the connect page.
// After a new sign-in, a second call keeps the reply, so the clearing happens once.
TEST_F(AppFlows, FirstRunClearsAnEarlierReplyOnce) {
  ASSERT_EQ(signInAs(TEST_USERNAME, TEST_PASSWORD).replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_EQ(initialViewPage(dispatcher.common()), ViewPage::ConnectView);
  EXPECT_FALSE(*dispatcher.common().loadReply());
  ASSERT_EQ(signInAs(TEST_USERNAME, TEST_PASSWORD).replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_EQ(initialViewPage(dispatcher.common()), ViewPage::ConnectView);
  EXPECT_TRUE(*dispatcher.common().loadReply());  // not a first run any more
  // Without a stored name the default account's supplies one: still the connect page.
  ASSERT_FALSE(dispatcher.common().remove(key::USERNAME));
  EXPECT_EQ(initialViewPage(dispatcher.common()), ViewPage::ConnectView);
}

// Fixture that forces TZ to UTC for each test, so formatted expiry dates do not depend on the
// machine's zone. It restores the earlier TZ, or its absence, afterwards. Each test gets its own
// settings database in a fresh directory.
class AccountInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied out because the pointer returned by getenv may not survive the setenv
    // that follows.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    common_ = *Common::open(dir_.file("settings.db"));
  }
  void TearDown() override {
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  testing::TempDir dir_;
  std::shared_ptr<Common> common_;
  std::optional<std::string> savedTz_;
};

// Plans 1 to 4 have names; 0, 5 and a negative value all read as "unknown".
TEST_F(AccountInformationTest, PlanNames) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, "unknown"}, {1, "free"},     {2, "basic"},  {3, "standard"},
                                                        {4, "premium"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& [plan, name] : cases) {
    ASSERT_FALSE(common_->setInteger(key::PLAN, plan));
    EXPECT_EQ(accountInformation(*common_).plan, name) << plan;
  }
}

// The date shown follows the token's account type. Type 2 shows promotionExpire; type 0 shows
// accountExpire. A zero promotion falls back to the account expiry, and a zero account expiry
// gives an empty string.
TEST_F(AccountInformationTest, ExpiryFollowsTheTokensAccountType) {
  EXPECT_EQ(accountInformation(*common_).expirationDate, "");  // nothing stored
  Reply0x02Data reply;
  reply.replyCode = ReplyCode::REPLY_CODE_SUCCESS;
  // The formatted text has whole seconds only, so the trailing 999 ms do not appear in the
  // expected date.
  reply.accountExpire = 1'700'000'000'999;   // 2023-11-14 22:13:20 UTC
  reply.promotionExpire = 1'000'000'000'000; // 2001-09-09 01:46:40 UTC
  reply.token = ClientTokenData{};
  reply.token->accountType = 2;
  ASSERT_FALSE(common_->saveReply(reply));
  EXPECT_EQ(accountInformation(*common_).expirationDate, "2001-09-09 01:46:40");
  reply.token->accountType = 0;
  ASSERT_FALSE(common_->saveReply(reply));
  EXPECT_EQ(accountInformation(*common_).expirationDate, "2023-11-14 22:13:20");
  // `formatExpiration` of nothing is empty, as is that of a default `SettingsDate` further down.
  EXPECT_EQ(formatExpiration(std::nullopt), "");
  // The dispatcher's 0 means no date: never 1970. Without a promotion the account's expiry applies.
  reply.token->accountType = 2;
  reply.promotionExpire = 0;
  ASSERT_FALSE(common_->saveReply(reply));
  EXPECT_EQ(accountInformation(*common_).expirationDate, "2023-11-14 22:13:20");
  reply.accountExpire = 0;
  ASSERT_FALSE(common_->saveReply(reply));
  EXPECT_EQ(accountInformation(*common_).expirationDate, "");
  EXPECT_EQ(formatExpiration(SettingsDate{}), "");
}

TEST_F(AccountInformationTest, SettingsImposedByTheAccountCannotBeChanged) {
  UserSettings settings = loadUserSettings(*common_);
  EXPECT_TRUE(settings.obfuscate.editable);
  EXPECT_EQ(settings.protocolSelected, "WSS");
  EXPECT_EQ(settings.mtu, 1400);

  ASSERT_FALSE(setObfuscation(*common_, true));
  EXPECT_TRUE(*common_->obfuscateVelunPacketHeader());  // the switch the tunnel reads
  EXPECT_TRUE(*common_->boolean(key::PERSISTENT_CONNECTION));

  Reply0x02Data reply;
  reply.canUserModifyPersistentConnection = false;
  reply.persistentConnection = false;
  reply.canUserModifyReconnection = false;
  reply.reconnection = true;
  ASSERT_FALSE(common_->saveReply(reply));
  settings = loadUserSettings(*common_);
  EXPECT_EQ(settings.obfuscate.value, false);
  EXPECT_FALSE(settings.obfuscate.editable);
  EXPECT_EQ(settings.autoReconnect.value, true);
  EXPECT_FALSE(settings.autoReconnect.editable);
  EXPECT_EQ(setObfuscation(*common_, true), SettingErrc::imposedByAccount);
  EXPECT_EQ(setAutoReconnect(*common_, false), SettingErrc::imposedByAccount);
  // The switch the tunnel reads is now false, the reply's value, and the refused set did not turn
  // it back on.
  EXPECT_FALSE(*common_->obfuscateVelunPacketHeader());
}

// MTU bounds: 575 and 9001 are refused, 1280 is stored. Protocol names must match exactly, so
// lower-case "udp" is refused while "UDP" is accepted.
TEST_F(AccountInformationTest, ValuesAreCheckedBeforeTheyAreStored) {
  EXPECT_EQ(setMtu(*common_, 575), SettingErrc::mtuOutOfRange);
  EXPECT_EQ(setMtu(*common_, 9001), SettingErrc::mtuOutOfRange);
  EXPECT_FALSE(setMtu(*common_, 1280));
  EXPECT_EQ(*common_->integer(key::MTU), 1280);
  EXPECT_EQ(setProtocolSelected(*common_, "udp"), SettingErrc::unknownProtocol);
  EXPECT_FALSE(setProtocolSelected(*common_, "UDP"));

  // Proxy records: hex that does not parse, a record with the decoy flag, and one with host "abc"
  // are all refused without storing anything. A good record is stored as given, and an empty
  // string removes the key.
  EXPECT_EQ(setProxyImported(*common_, "0100"), SettingErrc::notAProxyRecord);
  EXPECT_EQ(setProxyImported(*common_, *testing::proxyAt("127.0.0.1", "c", true).toHex()),
            SettingErrc::unusableProxyRecord);
  EXPECT_EQ(setProxyImported(*common_, *testing::proxyAt("abc", "c").toHex()), SettingErrc::unusableProxyRecord);
  EXPECT_FALSE(*common_->text(key::PROXY_IMPORTED));
  const std::string good = *testing::proxyAt("127.0.0.1", "cookie").toHex();
  EXPECT_FALSE(setProxyImported(*common_, good));
  EXPECT_EQ(loadUserSettings(*common_).proxyImported, good);
  EXPECT_FALSE(setProxyImported(*common_, ""));
  EXPECT_FALSE(*common_->text(key::PROXY_IMPORTED));
}

// A platform sign-in stores a 36-character identifier that does not contain the machine id's first
// eight characters. The provider reports the same identifier again. An unreadable machine-id file
// yields no page and stores nothing.
TEST_F(AccountInformationTest, PlatformSignInStoresAStableIdentifierThatIsNotTheMachineId) {
  const std::string machineId = "0123456789abcdef0123456789abcdef";
  std::ofstream(dir_.file("machine-id")) << machineId << "\n";
  MachineSignInProvider provider(dir_.file("machine-id"));
  EXPECT_EQ(completePlatformSignIn(*common_, provider), ViewPage::ConnectView);
  const std::string stored = common_->text(key::IOS_USER_ID)->value_or("");
  EXPECT_EQ(stored.size(), 36u);
  EXPECT_EQ(stored.find(machineId.substr(0, 8)), std::string::npos);
  EXPECT_EQ(*provider.userIdentifier(), stored);  // stable

  MachineSignInProvider missing(dir_.file("absent"));
  // The first identifier is removed, so the failed run's check shows it wrote nothing of its own.
  ASSERT_FALSE(common_->remove(key::IOS_USER_ID));
  EXPECT_EQ(completePlatformSignIn(*common_, missing), std::nullopt);
  EXPECT_FALSE(*common_->text(key::IOS_USER_ID));
}

TEST_F(AccountInformationTest, TheSheetStoresTheNameTwice) {
  // `saveAccount` stores without any request: the name under both USERNAME and IOS_USER_ID, the
  // password under PASSWORD.
  ASSERT_FALSE(saveAccount(*common_, "paid@example.test", "pw"));
  EXPECT_EQ(common_->text(key::USERNAME)->value_or(""), "paid@example.test");
  EXPECT_EQ(common_->text(key::IOS_USER_ID)->value_or(""), "paid@example.test");
  EXPECT_EQ(common_->text(key::PASSWORD)->value_or(""), "pw");
}

}  // namespace
}  // namespace velun::app

// The dispatcher client against the reference dispatcher proxy on loopback: sign-in,
// every proxy source in order, and the failures that make it move on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/crypto/converter.hpp"
#include "core/settings/settings_keys.hpp"
#include "loopback_dispatcher.hpp"
#include "reference/dispatcher/token_signer.hpp"

namespace velun {
namespace {

using testing::LoopbackDispatcher;
using testing::proxyAt;
using testing::TEST_PASSWORD;
using testing::TEST_USERNAME;
namespace key = settings_key;

// Each test starts with the reference account stored and the client signed in with its
// credentials. The helpers write straight into the shared settings the client reads before
// sending.
class DispatcherService : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.put(LoopbackDispatcher::account());
    dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
  }

  void importProxy(const DispatcherProxy& proxy) {
    // setText's result converts to false on success, hence ASSERT_FALSE. The proxy is stored as
    // hex, the form the client decodes as an import.
    ASSERT_FALSE(dispatcher.common().setText(key::PROXY_IMPORTED, *proxy.toHex()));
  }

  void storeReplyWithCustomProxy(const std::string& host, const std::string& cookie) {
    Reply0x02Data reply;
    reply.replyCode = ReplyCode::REPLY_CODE_SUCCESS;
    reply.customProxy = host;
    reply.customProxyCookie = cookie;
    ASSERT_FALSE(dispatcher.common().saveReply(reply));
  }

  // When every stage fails, the outcome still holds a default-constructed reply together with the
  // error.
  static void expectDefaultReply(const DispatcherOutcome& outcome) {
    ASSERT_TRUE(outcome.reply.has_value());
    EXPECT_EQ(*outcome.reply, Reply0x02Data{});
    EXPECT_TRUE(outcome.error.has_value());
  }

  LoopbackDispatcher dispatcher;
};

TEST_F(DispatcherService, SignInThroughTheFirstPageStoresTheReplyAndItsSettings) {
  const testing::SendResult sent = dispatcher.send();
  // Exactly one completion per send: the handler must not run once per stage tried.
  EXPECT_EQ(sent.completions, 1);
  ASSERT_TRUE(sent.outcome.answered()) << describe(sent.outcome.error);
  const Reply0x02Data& reply = *sent.outcome.reply;
  EXPECT_EQ(reply.replyCode, ReplyCode::REPLY_CODE_SUCCESS);

  // What the proxy received: the headers and the request as built from the settings.
  EXPECT_EQ(dispatcher.service().pageFetches(), std::vector<std::string>{"/proxies1"});
  const auto posts = dispatcher.service().posts();
  ASSERT_EQ(posts.size(), 1u);
  // With no import and no stored custom proxy, page 1 is fetched. Its record's host and cookie
  // "page1" are what the POST carries.
  EXPECT_EQ(posts[0].headers.at("host"), "127.0.0.1");
  EXPECT_EQ(posts[0].headers.at("cookie"), "page1");
  // content-length must equal the size of the body actually received.
  EXPECT_EQ(posts[0].headers.at("content-length"), std::to_string(posts[0].body.size()));
  const Request request = dispatcher.lastRequest();
  EXPECT_EQ(request.credential->username, TEST_USERNAME);
  EXPECT_EQ(request.credential->password, TEST_PASSWORD);
  EXPECT_EQ(request.appInfoData->appVersion, *Common::appVersionCode());
  EXPECT_EQ(request.requestType, RequestType::REQUEST0x02);

  // The grant: an entry relay with its scrambled address and key, a signed token.
  ASSERT_TRUE(reply.entryRelays.has_value());
  ASSERT_EQ(reply.entryRelays->size(), 1u);
  const ConnectorData& relay = reply.entryRelays->front();
  EXPECT_EQ(relay.geoInfo->relayAddress(), "127.0.0.1");
  // The raw ip text must differ from the address relayAddress gives, so this passes only if the
  // address was scrambled and read back.
  EXPECT_NE(relay.geoInfo->ip, "127.0.0.1");
  ASSERT_TRUE(relay.publicKey.has_value());
  EXPECT_TRUE(relay.publicKey->hasKey());
  EXPECT_EQ(relay.servers->size(), 2u);
  ASSERT_TRUE(reply.token.has_value());
  const PublicKey entryKey{ByteView(testing::TestPki::readBytes("entry-relay.pub.der"))};
  // The token is verified with the entry relay key from the test PKI. Changing maxSessionMinutes
  // by one must break the signature, so that field is covered by it.
  EXPECT_TRUE(reference::verifyClientToken(*reply.token, entryKey));
  ClientTokenData forged = *reply.token;
  forged.maxSessionMinutes += 1;
  EXPECT_FALSE(reference::verifyClientToken(forged, entryKey));

  // The reply and what follows from it are in the shared settings.
  Common& common = dispatcher.common();
  EXPECT_EQ(**common.loadReply(), reply);
  EXPECT_EQ(*common.integer(key::PLAN), 2);
  EXPECT_EQ(**common.loadToken(), *reply.token);
  EXPECT_EQ((*common.promotionExpiration())->time_since_epoch().count(), 1.0);
}

TEST_F(DispatcherService, TheImportedProxyComesFirst) {
  importProxy(proxyAt("127.0.0.1", "imported"));
  storeReplyWithCustomProxy("127.0.0.1", "assigned");
  const testing::SendResult sent = dispatcher.send();
  ASSERT_TRUE(sent.outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "imported");
  // With an import present no page is fetched, because the import is the first source.
  EXPECT_TRUE(dispatcher.service().pageFetches().empty());
}

TEST_F(DispatcherService, TheStoredCustomProxyComesNextAndZeroesMeanNone) {
  storeReplyWithCustomProxy("127.0.0.1", "assigned");
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "assigned");
  EXPECT_TRUE(dispatcher.service().pageFetches().empty());

  storeReplyWithCustomProxy("0.0.0.0", "assigned");
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "page1");
}

TEST_F(DispatcherService, CustomProxyLengthRules) {
  struct Case {
    std::string hostname, ipv4, cookieSeen;
  };
  // "abc" and "abcdef" resolve to loopback through the client's resolve list.
  for (const Case& c : {Case{"abc", "1.2.3.4", "custom"}, Case{"abc", "1.2.3", "page1"}, Case{"abcdef", "", "custom"}}) {
    DispatcherProxy proxy = proxyAt(c.hostname, "custom");
    proxy.ipv4 = c.ipv4;
    importProxy(proxy);
    ASSERT_TRUE(dispatcher.send().outcome.answered()) << c.hostname << "/" << c.ipv4;
    EXPECT_EQ(dispatcher.lastCookie(), c.cookieSeen) << c.hostname << "/" << c.ipv4;
  }
}

TEST_F(DispatcherService, AnAssignedCustomProxyReplacesTheImport) {
  reference::Account account = LoopbackDispatcher::account();
  account.customProxy = "127.0.0.1";
  account.customProxyCookie = "assigned";
  dispatcher.put(account);
  importProxy(proxyAt("127.0.0.1", "imported"));

  // The first send still uses the import. The reply it gets assigns a custom proxy, which clears
  // the import key, so the second send uses the assigned proxy.
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "imported");
  EXPECT_FALSE(dispatcher.common().text(key::PROXY_IMPORTED)->has_value());

  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "assigned");
}

TEST_F(DispatcherService, WithoutStoreReplyNothingIsStored) {
  // The last argument false turns off storing, so nothing is saved even though the answer
  // succeeds.
  ASSERT_TRUE(dispatcher.send("", -1, false).outcome.answered());
  EXPECT_FALSE(dispatcher.common().loadReply()->has_value());
}

TEST_F(DispatcherService, PagesInOrderDecoysSkippedLastRecordWins) {
  // Page 1 names a proxy where nothing listens: page 2 is next.
  dispatcher.setPages({proxyAt("127.0.0.2", "dead")}, {proxyAt("127.0.0.1", "page2")});
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "page2");
  EXPECT_EQ(dispatcher.service().pageFetches(), (std::vector<std::string>{"/proxies1", "/proxies2"}));

  // Page 1 holds only decoys: no POST for it, page 2 is used.
  dispatcher.setPages({proxyAt("127.0.0.1", "decoy", true)}, {proxyAt("127.0.0.1", "page2b")});
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  // The server has received two POSTs in this test: page 2's above and page2b's here. The decoy
  // page added none.
  EXPECT_EQ(dispatcher.service().posts().size(), 2u);
  EXPECT_EQ(dispatcher.lastCookie(), "page2b");

  // Two good records: the later one.
  dispatcher.setPages({proxyAt("127.0.0.1", "older"), proxyAt("127.0.0.1", "newer")}, {});
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "newer");

  // A page without any "_proxy_" line is no page at all.
  dispatcher.service().setPage("/proxies1", "<html><p>nothing here</p></html>\n");
  // Page 1 has no marker line, so it is treated like a failed stage and page 2 is fetched.
  dispatcher.service().setPage("/proxies2", reference::renderProxyListPage({proxyAt("127.0.0.1", "page2c")}));
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "page2c");
}

TEST_F(DispatcherService, SettingsKeysReplaceTheBuiltInPageAddresses) {
  // PROXY_URL overrides the page 1 address. Pointing it at page 2 makes the first stage fetch page
  // 2.
  ASSERT_FALSE(dispatcher.common().setText(key::PROXY_URL, encryptText(dispatcher.pageUrl(2))));
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  EXPECT_EQ(dispatcher.lastCookie(), "page2");

  // A stored address that does not open fails the stage.
  ASSERT_FALSE(dispatcher.common().setText(key::PROXY_URL, "not enciphered"));
  ASSERT_FALSE(dispatcher.common().setText(key::PROXY_URL_2, encryptText(dispatcher.pageUrl(1))));
  ASSERT_TRUE(dispatcher.send().outcome.answered());
  // The unopenable PROXY_URL fails stage one. PROXY_URL_2 now names page 1, so page 1's proxy is
  // reached in the second stage.
  EXPECT_EQ(dispatcher.lastCookie(), "page1");
  EXPECT_EQ(dispatcher.service().pageFetches().back(), "/proxies1");
}

TEST_F(DispatcherService, EveryStageFailingGivesTheDefaultReplyWithTheLastError) {
  dispatcher.setPages({proxyAt("127.0.0.2", "dead")}, {proxyAt("127.0.0.2", "dead")});
  const testing::SendResult sent = dispatcher.send();
  EXPECT_EQ(sent.completions, 1);
  expectDefaultReply(sent.outcome);
  const auto* http = std::get_if<HttpError>(&*sent.outcome.error);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->errorCode, 400);

  // No proxy anywhere: the default reply with an error that says so.
  dispatcher.setPages({}, {});
  // With empty pages there is no proxy at all. That gives noUsableProxy instead of an HTTP error,
  // and nothing is stored.
  const testing::SendResult none = dispatcher.send();
  expectDefaultReply(none.outcome);
  EXPECT_EQ(std::get<std::error_code>(*none.outcome.error), DispatcherErrc::noUsableProxy);
  EXPECT_FALSE(dispatcher.common().loadReply()->has_value());
}

TEST_F(DispatcherService, ARefusedCertificateEndsTheStageAtOnce) {
  // Same port on another loopback address, with a certificate from an unrelated CA.
  LoopbackDispatcher impostor("127.0.0.3", dispatcher.port(), "unrelated-leaf");
  impostor.put(LoopbackDispatcher::account());
  importProxy(proxyAt("127.0.0.3", "impostor"));

  const testing::SendResult sent = dispatcher.send();
  ASSERT_TRUE(sent.outcome.answered());
  EXPECT_TRUE(impostor.service().posts().empty());
  EXPECT_EQ(dispatcher.lastCookie(), "page1");
  // The refusal must end the stage without waiting for a time-out; five seconds is a loose bound.
  EXPECT_LT(sent.elapsed, std::chrono::seconds(5));

  // With nothing else to try, the refusal is the 400 of a failed request.
  dispatcher.setPages({proxyAt("127.0.0.3", "impostor")}, {proxyAt("127.0.0.3", "impostor")});
  const testing::SendResult refused = dispatcher.send();
  expectDefaultReply(refused.outcome);
  EXPECT_EQ(std::get<HttpError>(*refused.outcome.error).errorCode, 400);
  EXPECT_TRUE(impostor.service().posts().empty());
}

TEST_F(DispatcherService, AServerErrorIs500AndTheNextStageIsTried) {
  reference::ProxyFaults faults;
  faults.forcedStatus = 503;
  // The forced 503 applies to every POST, so both page proxies are tried, and the error is the 500
  // of the last one.
  dispatcher.service().setFaults(faults);
  const testing::SendResult sent = dispatcher.send();
  expectDefaultReply(sent.outcome);
  EXPECT_EQ(std::get<HttpError>(*sent.outcome.error),
            HttpError::clientError(500, "http request error with urlResponse: nil"));
  EXPECT_EQ(dispatcher.service().posts().size(), 2u);  // page 1's proxy, then page 2's
}

TEST_F(DispatcherService, OnlyTheFirstLineOfTheAnswerCounts) {
  Reply0x02Data expired;
  expired.replyCode = ReplyCode::REPLYCODE_ACCOUNT_EXPIRED;
  // A relay is set so the test can see the client drop it for the expired code.
  expired.entryRelays = std::vector<ConnectorData>(1);
  reference::ProxyFaults faults;
  faults.rawAnswer = expired.encode() + "\nthis second line is ignored\n";
  dispatcher.service().setFaults(faults);
  const testing::SendResult sent = dispatcher.send();
  ASSERT_TRUE(sent.outcome.answered());
  EXPECT_EQ(sent.outcome.reply->replyCode, ReplyCode::REPLYCODE_ACCOUNT_EXPIRED);
  EXPECT_FALSE(sent.outcome.reply->entryRelays.has_value());

  faults.rawAnswer = "not a reply\n" + expired.encode() + "\n";
  dispatcher.service().setFaults(faults);
  // A first line that is not a reply is a decode failure in each stage, so the outcome ends with a
  // std::error_code.
  const testing::SendResult bad = dispatcher.send();
  expectDefaultReply(bad.outcome);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(*bad.outcome.error));
  EXPECT_EQ(dispatcher.service().posts().size(), 3u);  // one, then page 1 and page 2 again
}

TEST_F(DispatcherService, ShortNewPasswordsAndZeroCodesAreNotSent) {
  // The same rules as buildRequest0x02, here checked on the request the server actually received.
  ASSERT_TRUE(dispatcher.send("abc", 0).outcome.answered());
  EXPECT_EQ(dispatcher.lastRequest().credential->newPassword, "");
  EXPECT_EQ(dispatcher.lastRequest().credential->verificationCode, -1);

  ASSERT_TRUE(dispatcher.send("abcd", 12).outcome.answered());
  EXPECT_EQ(dispatcher.lastRequest().credential->newPassword, "abcd");
  EXPECT_EQ(dispatcher.lastRequest().credential->verificationCode, 12);
}

// Every reply code, each from the condition that really causes it.
TEST(DispatcherReplyCodes, EachCodeFromItsCause) {
  struct Case {
    const char* name;
    ReplyCode expected;
    std::function<void(LoopbackDispatcher&, reference::Account&)> arrange;
  };
  // Each arrange step changes the dispatcher or the account copy, which is stored only after
  // arrange runs.
  const std::vector<Case> cases = {
      {"wrong password", ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD,
       [](LoopbackDispatcher& d, reference::Account&) { d.signInAs(TEST_USERNAME, "wrong"); }},
      {"unknown account", ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD,
       [](LoopbackDispatcher& d, reference::Account&) { d.signInAs("nobody@example.test", TEST_PASSWORD); }},
      {"expired", ReplyCode::REPLYCODE_ACCOUNT_EXPIRED,
       [](LoopbackDispatcher&, reference::Account& a) { a.accountExpireMs = 1000; }},
      {"not activated", ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED,
       [](LoopbackDispatcher&, reference::Account& a) { a.activated = false; }},
      {"old client", ReplyCode::REPLYCODE_CLIENT_VERSION_NOT_SUPPORTED,
       [](LoopbackDispatcher&, reference::Account& a) { a.minimumVersion = "FFFFFFFF"; }},
      {"device overflow", ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW,
       [](LoopbackDispatcher& d, reference::Account& a) {
         a.deviceLimit = 1;
         // Another device is admitted first, so this-device is the second device against a limit
         // of 1.
         ASSERT_TRUE(*d.accounts().admitDevice(TEST_USERNAME, "another-device", 1, 0));
       }},
      {"no dispatcher", ReplyCode::REPLYCODE_PROXY_IS_NULL,
       [](LoopbackDispatcher& d, reference::Account&) { d.service().setDispatcherReachable(false); }},
      {"store failure", ReplyCode::REPLYCODE_UNKNOWN_ERROR,
       [](LoopbackDispatcher& d, reference::Account&) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(d.dir().file("accounts.db").c_str(), &db), SQLITE_OK);
         // Waits up to 5000 ms if the dispatcher holds a lock on the database, so the DROP does
         // not fail as busy.
         sqlite3_busy_timeout(db, 5000);
         EXPECT_EQ(sqlite3_exec(db, "DROP TABLE accounts", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackDispatcher dispatcher;
    reference::Account account = LoopbackDispatcher::account();
    dispatcher.signInAs(TEST_USERNAME, TEST_PASSWORD);
    // A fixed device id, so the overflow case sees this-device as different from "another-device".
    dispatcher.common().setText(key::IOS_USER_ID, "this-device");
    c.arrange(dispatcher, account);
    if (std::string(c.name) != "store failure") dispatcher.put(account);
    const testing::SendResult sent = dispatcher.send();
    EXPECT_EQ(sent.completions, 1);
    ASSERT_TRUE(sent.outcome.answered()) << describe(sent.outcome.error);
    EXPECT_EQ(sent.outcome.reply->replyCode, c.expected);
    EXPECT_FALSE(sent.outcome.reply->entryRelays.has_value());
    // Only a success is stored.
    EXPECT_FALSE(dispatcher.common().loadReply()->has_value());
  }
}

TEST_F(DispatcherService, DevicesAreCountedByDevice) {
  reference::Account account = LoopbackDispatcher::account();
  account.deviceLimit = 1;
  dispatcher.put(account);
  dispatcher.common().setText(key::IOS_USER_ID, "first-device");
  EXPECT_EQ(dispatcher.send().outcome.reply->replyCode, ReplyCode::REPLY_CODE_SUCCESS);
  EXPECT_EQ(dispatcher.send().outcome.reply->replyCode, ReplyCode::REPLY_CODE_SUCCESS);  // same device again
  dispatcher.common().setText(key::IOS_USER_ID, "second-device");
  // The limit counts distinct device ids: repeating first-device stays within 1, while
  // second-device exceeds it.
  EXPECT_EQ(dispatcher.send().outcome.reply->replyCode, ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW);
}

TEST_F(DispatcherService, ASilentProxyIsBoundedByTheCallersWait) {
  // A listener that never accepts: the TLS handshake would wait for the 60-second time-out.
  boost::asio::io_context io;
  // The acceptor listens but its io_context never runs. The kernel completes TCP connects into the
  // backlog, but nothing answers the TLS handshake.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.4"), dispatcher.port()});
  importProxy(proxyAt("127.0.0.4", "silent"));
  DispatcherServiceOptions options = dispatcher.clientOptions();
  // With a 60-second post time-out, only the 500 ms wait below can end the first call.
  options.postTimeout = std::chrono::seconds(60);

  const auto start = std::chrono::steady_clock::now();
  int completions = 0;
  {
    EntryRelayDispatcherServiceViaProxy client(dispatcher.commonPtr(), options);
    const DispatcherOutcome outcome =
        client.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, std::chrono::milliseconds(500));
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_EQ(std::get<std::error_code>(*outcome.error), DispatcherErrc::timedOut);
    // This request is still pending when the block ends. The client's destructor must complete it,
    // once, with cancelled.
    client.sendRequest0x02(-1, "", Request0x02Command::login, true,
                           [&](std::optional<Reply0x02Data> reply, std::optional<DispatcherError> error) {
                             ++completions;
                             EXPECT_FALSE(reply.has_value());
                             EXPECT_EQ(std::get<std::error_code>(*error), DispatcherErrc::cancelled);
                           });
  }  // destroying the client cancels both requests
  EXPECT_EQ(completions, 1);
  // Both the wait and the cancellation must finish well under five seconds, far below the
  // 60-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velun

/*
 * Tests the shared settings store through Common, each test on its own database file. A second
 * handle from reopen checks that values are written to the file and not only held in one object.
 * The tests cover default and typed values, saving a login reply and what it sets, values that are
 * missing or unreadable, and the device id and first-run flag. They also cover how the database
 * path is chosen.
 */
#include "core/settings/common.hpp"

#include <gtest/gtest.h>

#include "core/settings/settings_keys.hpp"
#include "temp_dir.hpp"

namespace velun {
namespace {

namespace key = settings_key;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test gets a new database in its own temporary directory, so no value carries over between
// tests.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Common::open(dir_.file("settings.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    common_ = *opened;
  }

  // A second process's view of the same file.
  std::shared_ptr<Common> reopen() { return Common::open(dir_.file("settings.db")).value(); }

  testing::TempDir dir_;
  std::shared_ptr<Common> common_;
};

TEST_F(CommonTest, AccountDefaultsAlsoForEmptyText) {
  // Before anything is stored, username and password read as their defaults.
  EXPECT_EQ(common_->username().value(), Common::DEFAULT_USERNAME);
  EXPECT_EQ(common_->password().value(), "zinc");
  // Stored empty text also reads as the default, not as an empty account.
  ASSERT_FALSE(common_->setText(key::USERNAME, ""));
  ASSERT_FALSE(common_->setText(key::PASSWORD, ""));
  EXPECT_EQ(common_->username().value(), Common::DEFAULT_USERNAME);
  EXPECT_EQ(common_->password().value(), "zinc");
  ASSERT_FALSE(common_->setText(key::USERNAME, "me@velun.test"));
  ASSERT_FALSE(common_->setText(key::PASSWORD, "secret"));
  EXPECT_EQ(reopen()->username().value(), "me@velun.test");
  EXPECT_EQ(reopen()->password().value(), "secret");
}

TEST_F(CommonTest, BooleanReadings) {
  EXPECT_FALSE(common_->obfuscateVelunPacketHeader().value());
  ASSERT_FALSE(common_->setBoolean(key::OBFUSCATE_HEADER, false));
  EXPECT_FALSE(common_->obfuscateVelunPacketHeader().value());
  ASSERT_FALSE(common_->setBoolean(key::OBFUSCATE_HEADER, true));
  EXPECT_TRUE(reopen()->obfuscateVelunPacketHeader().value());
  // The integer 2 reads as true, and text "YES" or "no" also read as booleans.
  ASSERT_FALSE(common_->setInteger(key::AUTO_RECONNECT, 2));
  EXPECT_TRUE(common_->autoReconnect().value());
  ASSERT_FALSE(common_->setText(key::IS_AUTO_RECONNECT, "YES"));
  EXPECT_TRUE(common_->isAutoReconnect().value());
  ASSERT_FALSE(common_->setText(key::USE_DUMMY_RELAY, "no"));
  EXPECT_FALSE(common_->useDummyRelay().value());
}

TEST_F(CommonTest, TypedValuesRoundTripAndMtuFeedsSealing) {
  // An MTU never stored reads as 0.
  EXPECT_EQ(common_->storedMtu(), 0);
  ASSERT_FALSE(common_->setInteger(key::MTU, 1280));
  const std::shared_ptr<Common> other = reopen();
  // Read through MtuSource, the view other parts of the program take of Common.
  const MtuSource& source = *other;
  EXPECT_EQ(source.storedMtu(), 1280);
  // Empty bytes are stored and read back as present and empty, not as missing.
  ASSERT_FALSE(common_->setData("blob", Bytes{}));
  EXPECT_EQ(common_->data("blob").value(), Bytes{});
  ASSERT_FALSE(common_->setData("blob", Bytes{0, 1, 255}));
  EXPECT_EQ(common_->data("blob").value(), (Bytes{0, 1, 255}));
  EXPECT_FALSE(common_->text("blob").value());  // binary is not text
  ASSERT_FALSE(common_->remove("blob"));
  EXPECT_FALSE(common_->data("blob").value());
}

// promotionExpire is negative and myCoupon is empty, to test both edge cases when the reply is
// saved.
Reply0x02Data reply() {
  Reply0x02Data r;
  r.replyCode = ReplyCode::REPLY_CODE_SUCCESS;
  r.token = ClientTokenData{};
  r.token->signature = "sig";
  r.accountExpire = 1999;
  r.promotionExpire = -1500;
  r.plan = 3;
  r.myCoupon = "";
  r.canUserModifyPersistentConnection = false;
  r.persistentConnection = true;
  r.canUserModifyReconnection = true;
  r.reconnection = true;
  return r;
}

TEST_F(CommonTest, SaveReplyStoresWhatFollowsFromIt) {
  ASSERT_FALSE(common_->setBoolean(key::AUTO_RECONNECT, false));
  // Auto reconnect is set to false first, so the test can see whether saving the reply changes it.
  ASSERT_FALSE(common_->saveReply(reply()));
  const auto other = reopen();
  // "rcn" is read only when the user may not choose, so the stored reply comes back without it.
  Reply0x02Data expected = reply();
  expected.reconnection = false;
  EXPECT_EQ(other->loadReply().value(), expected);
  EXPECT_EQ(other->loadToken().value(), reply().token);
  EXPECT_EQ(other->integer(key::PLAN).value(), 3);
  EXPECT_FALSE(other->text(key::MY_COUPON).value());  // empty coupon not stored
  // 1999 and -1500 come back as 1 and -1, so the stored expirations are scaled down and cut toward
  // zero, not rounded.
  EXPECT_EQ(other->accountExpiration().value()->time_since_epoch().count(), 1.0);
  EXPECT_EQ(other->promotionExpiration().value()->time_since_epoch().count(), -1.0);
  EXPECT_TRUE(other->obfuscateVelunPacketHeader().value());
  EXPECT_FALSE(other->autoReconnect().value());  // the user may choose: left alone

  Reply0x02Data second = reply();
  second.myCoupon = "C1";
  second.canUserModifyReconnection = false;
  // The handle opened before this save sees the new coupon and auto reconnect. With the user no
  // longer allowed to choose, the reply's reconnection value is written.
  ASSERT_FALSE(common_->saveReply(second));
  EXPECT_EQ(other->text(key::MY_COUPON).value(), "C1");
  EXPECT_TRUE(other->autoReconnect().value());
}

TEST_F(CommonTest, LoadingWhatIsNotThere) {
  EXPECT_FALSE(common_->loadReply().value());
  EXPECT_FALSE(common_->loadToken().value());
  EXPECT_FALSE(common_->accountExpiration().value());
  // Empty reply text, a reply that fails to decode and token bytes that fail to decode all load as
  // nothing.
  ASSERT_FALSE(common_->setText(key::REPLY, ""));
  EXPECT_FALSE(common_->loadReply().value());
  ASSERT_FALSE(common_->setText(key::REPLY, "{\"rc\":6}"));
  EXPECT_FALSE(common_->loadReply().value());
  ASSERT_FALSE(common_->setData(key::TOKEN, asBytes("garbage")));
  CaptureStdout();
  EXPECT_FALSE(common_->loadToken().value());
  EXPECT_EQ(GetCapturedStdout(), "ClientTokenData Decoding failed.\n");
  ASSERT_FALSE(common_->setText(key::ACCOUNT_EXPIRATION, "tomorrow"));
  EXPECT_FALSE(common_->accountExpiration().value());  // only a date reads as a date
}

// The id is 36 characters with no lowercase a to f. It is made once and then read back the same,
// also from a new handle.
TEST_F(CommonTest, DeviceIdentifierIsMadeOnceAndKept) {
  const std::string first = common_->deviceIdentifier().value();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(common_->deviceIdentifier().value(), first);
  EXPECT_EQ(reopen()->deviceIdentifier().value(), first);
}

// The first call reports a first run and stores the marker text, and later calls from any handle
// report false.
TEST_F(CommonTest, FirstRunOnlyOnce) {
  EXPECT_TRUE(common_->isFirstRun().value());
  EXPECT_FALSE(common_->isFirstRun().value());
  EXPECT_FALSE(reopen()->isFirstRun().value());
  EXPECT_EQ(common_->text(key::FIRST_RUN).value(), "firstrun_2=false");
}

// The environment variable replaces the default path while it is set, and is cleared again so no
// other test sees it.
TEST(CommonPathTest, EnvironmentOverridesTheDefault) {
  ::unsetenv(Common::DATABASE_ENVIRONMENT);
  EXPECT_EQ(Common::databasePath(), "/var/lib/velun-shared/settings.db");
  ::setenv(Common::DATABASE_ENVIRONMENT, "/tmp/elsewhere.db", 1);
  EXPECT_EQ(Common::databasePath(), "/tmp/elsewhere.db");
  ::unsetenv(Common::DATABASE_ENVIRONMENT);
  // The proxy record key is a fixed 16 bytes.
  EXPECT_EQ(Common::proxyRecordKey().size(), 16u);
  EXPECT_EQ(Common::proxyRecordKey().front(), 0x5C);
}

}  // namespace
}  // namespace velun

// The reference dispatcher's own parts: stored passwords, devices, version codes.
#include <gtest/gtest.h>

#include "../settings/temp_dir.hpp"
#include "reference/dispatcher/account_store.hpp"
#include "reference/dispatcher/password_hash.hpp"
#include "reference/dispatcher/reference_dispatcher.hpp"

namespace velun::reference {
namespace {

TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
  // The stored form must not contain the plain password, a trailing space must not match, and a
  // second hash of the same password must differ.
  const std::string stored = hashPassword("s3cret", 1000);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_TRUE(verifyPassword("s3cret", stored));
  EXPECT_FALSE(verifyPassword("s3cret ", stored));
  EXPECT_NE(hashPassword("s3cret", 1000), stored);  // salted
  // Every malformed stored form is refused, including the empty string and the plain password
  // itself.
  for (const char* broken : {"", "s3cret", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$x$00$00", "md5$1000$00$00",
                             "pbkdf2-sha256$1000$zz$00"}) {
    EXPECT_FALSE(verifyPassword("s3cret", broken)) << broken;
  }
}

TEST(AccountStore, KeepsAccountsAndCountsDevices) {
  testing::TempDir dir;
  auto store = AccountStore::open(dir.file("accounts.db"));
  ASSERT_TRUE(store.ok());
  Account account;
  account.username = "a@example.test";
  account.password = "pw";
  account.customProxy = "proxy.example";
  ASSERT_FALSE((*store)->put(account, 1000));
  auto found = (*store)->find("a@example.test");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->account.customProxy, "proxy.example");
  EXPECT_FALSE((*found)->account.customProxyCookie.has_value());
  EXPECT_TRUE(verifyPassword("pw", (*found)->passwordHash));
  EXPECT_FALSE((*store)->find("b@example.test")->has_value());

  // The limit is 2. Re-admitting "one" takes no new slot, "two" fills the second slot, "three" is
  // refused, and the known "two" is still admitted afterwards.
  EXPECT_TRUE(*(*store)->admitDevice("a@example.test", "one", 2, 1));
  EXPECT_TRUE(*(*store)->admitDevice("a@example.test", "one", 2, 2));
  EXPECT_TRUE(*(*store)->admitDevice("a@example.test", "two", 2, 3));
  EXPECT_FALSE(*(*store)->admitDevice("a@example.test", "three", 2, 4));
  EXPECT_TRUE(*(*store)->admitDevice("a@example.test", "two", 2, 5));
  // The count stays 2, so the refused device was not recorded.
  EXPECT_EQ(*(*store)->deviceCount("a@example.test"), 2);
}

TEST(VersionCode, EightHexDigitsOnly) {
  EXPECT_EQ(parseVersionCode("0102032D"), 0x0102032Du);
  EXPECT_EQ(parseVersionCode("0102032d"), 0x0102032Du);
  // Seven or nine digits, an inner space, a sign and non-hex digits are each refused; either
  // letter case is accepted.
  for (const char* bad : {"", "0102032", "0102032D0", "01020 2D", "-1020320", "zz02032D"}) {
    EXPECT_FALSE(parseVersionCode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velun::reference

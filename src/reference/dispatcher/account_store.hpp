#pragma once
// The reference dispatcher's accounts in a SQLite file:
//
//   accounts(username PRIMARY KEY, password_hash, plan, account_expire_ms,
//            promotion_expire_ms, activated, device_limit, minimum_version,
//            coupon, custom_proxy, custom_proxy_cookie, custom_proxy_key_hex)
//   devices(username, device, first_seen_ms)   one row per device that signed in
//
// minimum_version is an application version code (eight hex digits); older clients
// are refused. The file may be shared with a second process (WAL, busy timeout).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

struct sqlite3;

namespace velun::reference {

struct Account {
  std::string username;
  std::string password;  // plain text on the way in; only its hash is stored
  std::int64_t plan = 0;
  std::int64_t accountExpireMs = 0;
  std::int64_t promotionExpireMs = 0;
  bool activated = true;
  std::int64_t deviceLimit = 3;
  std::string minimumVersion = "00000000";
  std::optional<std::string> coupon;
  std::optional<std::string> customProxy;
  std::optional<std::string> customProxyCookie;
  std::optional<std::string> customProxyKeyHex;
};

struct StoredAccount {
  Account account;  // password empty
  std::string passwordHash;
};

class AccountStore {
 public:
  static Result<std::unique_ptr<AccountStore>> open(const std::string& path);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Adds or replaces the account (its devices are kept).
  std::error_code put(const Account& account, int hashIterations);
  Result<std::optional<StoredAccount>> find(std::string_view username);

  // Registers device for username unless it is known; false when the account already
  // has deviceLimit other devices.
  Result<bool> admitDevice(std::string_view username, std::string_view device, std::int64_t deviceLimit,
                           std::int64_t nowMs);
  Result<std::int64_t> deviceCount(std::string_view username);

 private:
  explicit AccountStore(sqlite3* db) : db_(db) {}
  std::error_code execute(const char* sql);

  sqlite3* db_;
};

}  // namespace velun::reference

/*
 * Keeps dispatcher accounts, and the devices each account has signed in from, in one SQLite
 * database. open creates the file and both tables when needed and switches to write-ahead logging.
 * Each other method prepares its statement, runs it and finalizes it within the same call. put and
 * find store and load an account row with its password hash, admitDevice decides in one
 * transaction whether a device may join an account, and failures surface as SettingsErrc codes.
 */
#include "reference/dispatcher/account_store.hpp"

#include <sqlite3.h>

#include "core/settings/settings_error.hpp"
#include "reference/dispatcher/password_hash.hpp"

namespace velun::reference {
namespace {

// Another connection's lock is waited on for up to five seconds before a statement fails as busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

// IF NOT EXISTS lets every open run the schema against an existing file without touching its data;
// the devices key makes each device count once per user.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS accounts (
  username TEXT PRIMARY KEY NOT NULL,
  password_hash TEXT NOT NULL,
  plan INTEGER NOT NULL DEFAULT 0,
  account_expire_ms INTEGER NOT NULL DEFAULT 0,
  promotion_expire_ms INTEGER NOT NULL DEFAULT 0,
  activated INTEGER NOT NULL DEFAULT 1,
  device_limit INTEGER NOT NULL DEFAULT 3,
  minimum_version TEXT NOT NULL DEFAULT '00000000',
  coupon TEXT,
  custom_proxy TEXT,
  custom_proxy_cookie TEXT,
  custom_proxy_key_hex TEXT);
CREATE TABLE IF NOT EXISTS devices (
  username TEXT NOT NULL,
  device TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  PRIMARY KEY (username, device));
)";

struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// Returns null when the SQL fails to compile; callers report that as storageFailed.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return Statement(nullptr);
  return Statement(statement);
}

// SQLITE_TRANSIENT makes SQLite copy the text now, so the view need not outlive the statement, and
// the explicit length means it needs no terminating NUL.
void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bindOptional(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text) {
    bindText(statement, index, *text);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

std::string columnText(sqlite3_stmt* statement, int index) {
  // The byte count is read after the text conversion, so the length matches the returned text; a
  // NULL column gives an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)))
                         : std::string();
}

std::optional<std::string> columnOptional(sqlite3_stmt* statement, int index) {
  // Tells NULL apart from an empty string, which columnText alone cannot.
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  return columnText(statement, index);
}

}  // namespace

Result<std::unique_ptr<AccountStore>> AccountStore::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection unserialized by SQLite, so it must not be used from two threads
  // at once.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed here.
    sqlite3_close(db);
    return SettingsErrc::cannotOpen;
  }
  // The store owns the handle from here, so a failing setup step below closes it when store is
  // destroyed on return.
  std::unique_ptr<AccountStore> store(new AccountStore(db));
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  if (store->execute("PRAGMA journal_mode=WAL") || store->execute(SCHEMA)) return SettingsErrc::corrupt;
  return store;
}

AccountStore::~AccountStore() { sqlite3_close(db_); }

std::error_code AccountStore::execute(const char* sql) {
  // sqlite3_exec runs every statement in the text, so both CREATE TABLE statements of SCHEMA run
  // in one call.
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? std::error_code()
                                                                        : std::error_code(SettingsErrc::storageFailed);
}

// INSERT OR REPLACE overwrites the whole row of an existing username, including the hash, which is
// computed afresh from the plain password; the devices table is left alone.
std::error_code AccountStore::put(const Account& account, int hashIterations) {
  Statement statement = prepare(db_,
                                "INSERT OR REPLACE INTO accounts (username, password_hash, plan, account_expire_ms, "
                                "promotion_expire_ms, activated, device_limit, minimum_version, coupon, custom_proxy, "
                                "custom_proxy_cookie, custom_proxy_key_hex) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!statement) return SettingsErrc::storageFailed;
  const std::string hash = hashPassword(account.password, hashIterations);
  // An empty hash means hashing failed, and nothing is written.
  if (hash.empty()) return SettingsErrc::storageFailed;
  sqlite3_stmt* s = statement.get();
  bindText(s, 1, account.username);
  bindText(s, 2, hash);
  sqlite3_bind_int64(s, 3, account.plan);
  sqlite3_bind_int64(s, 4, account.accountExpireMs);
  sqlite3_bind_int64(s, 5, account.promotionExpireMs);
  sqlite3_bind_int(s, 6, account.activated ? 1 : 0);
  sqlite3_bind_int64(s, 7, account.deviceLimit);
  bindText(s, 8, account.minimumVersion);
  bindOptional(s, 9, account.coupon);
  bindOptional(s, 10, account.customProxy);
  bindOptional(s, 11, account.customProxyCookie);
  bindOptional(s, 12, account.customProxyKeyHex);
  return sqlite3_step(s) == SQLITE_DONE ? std::error_code() : std::error_code(SettingsErrc::storageFailed);
}

Result<std::optional<StoredAccount>> AccountStore::find(std::string_view username) {
  Statement statement = prepare(db_,
                                "SELECT username, password_hash, plan, account_expire_ms, promotion_expire_ms, "
                                "activated, device_limit, minimum_version, coupon, custom_proxy, custom_proxy_cookie, "
                                "custom_proxy_key_hex FROM accounts WHERE username = ?");
  if (!statement) return SettingsErrc::storageFailed;
  sqlite3_stmt* s = statement.get();
  bindText(s, 1, username);
  const int step = sqlite3_step(s);
  // No row means no such account, which is kept apart from a storage error; username is the
  // primary key, so at most one row comes back.
  if (step == SQLITE_DONE) return std::optional<StoredAccount>{};
  if (step != SQLITE_ROW) return SettingsErrc::storageFailed;
  StoredAccount stored;
  Account& account = stored.account;
  account.username = columnText(s, 0);
  stored.passwordHash = columnText(s, 1);
  account.plan = sqlite3_column_int64(s, 2);
  account.accountExpireMs = sqlite3_column_int64(s, 3);
  account.promotionExpireMs = sqlite3_column_int64(s, 4);
  account.activated = sqlite3_column_int(s, 5) != 0;
  account.deviceLimit = sqlite3_column_int64(s, 6);
  account.minimumVersion = columnText(s, 7);
  account.coupon = columnOptional(s, 8);
  account.customProxy = columnOptional(s, 9);
  account.customProxyCookie = columnOptional(s, 10);
  account.customProxyKeyHex = columnOptional(s, 11);
  return std::optional<StoredAccount>(std::move(stored));
}

Result<bool> AccountStore::admitDevice(std::string_view username, std::string_view device, std::int64_t deviceLimit,
                                       std::int64_t nowMs) {
  // Read and write in one immediate transaction, so two sign-ins cannot both take the last place.
  if (execute("BEGIN IMMEDIATE")) return SettingsErrc::busy;
  // Each exit below ends the transaction through finish; a refusal commits as well, having written
  // nothing.
  const auto finish = [this](bool commit) { return execute(commit ? "COMMIT" : "ROLLBACK"); };
  // SUM(device = ?) counts the rows for this device; with no rows at all SUM yields NULL, which
  // sqlite3_column_int64 reads as 0.
  Statement known = prepare(db_, "SELECT COUNT(*), SUM(device = ?) FROM devices WHERE username = ?");
  if (!known) {
    finish(false);
    return SettingsErrc::storageFailed;
  }
  bindText(known.get(), 1, device);
  bindText(known.get(), 2, username);
  if (sqlite3_step(known.get()) != SQLITE_ROW) {
    finish(false);
    return SettingsErrc::storageFailed;
  }
  const std::int64_t count = sqlite3_column_int64(known.get(), 0);
  const bool alreadyKnown = sqlite3_column_int64(known.get(), 1) > 0;
  // Finalized before the transaction ends, so the query is no longer active at COMMIT.
  known.reset();
  // A device already recorded is admitted even when the count is at or over the limit; with limit
  // 3 and three other devices recorded, a new one is refused.
  if (alreadyKnown) return finish(true) ? Result<bool>(SettingsErrc::storageFailed) : Result<bool>(true);
  if (count >= deviceLimit) return finish(true) ? Result<bool>(SettingsErrc::storageFailed) : Result<bool>(false);
  Statement insert = prepare(db_, "INSERT INTO devices (username, device, first_seen_ms) VALUES (?,?,?)");
  if (!insert) {
    finish(false);
    return SettingsErrc::storageFailed;
  }
  bindText(insert.get(), 1, username);
  bindText(insert.get(), 2, device);
  sqlite3_bind_int64(insert.get(), 3, nowMs);
  const bool inserted = sqlite3_step(insert.get()) == SQLITE_DONE;
  insert.reset();
  if (!inserted) {
    finish(false);
    return SettingsErrc::storageFailed;
  }
  // A failed COMMIT turns an admission into storageFailed.
  return finish(true) ? Result<bool>(SettingsErrc::storageFailed) : Result<bool>(true);
}

// Counts the recorded devices without regard to any limit.
Result<std::int64_t> AccountStore::deviceCount(std::string_view username) {
  Statement statement = prepare(db_, "SELECT COUNT(*) FROM devices WHERE username = ?");
  if (!statement) return SettingsErrc::storageFailed;
  bindText(statement.get(), 1, username);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return SettingsErrc::storageFailed;
  return std::int64_t{sqlite3_column_int64(statement.get(), 0)};
}

}  // namespace velun::reference

/*
 * Stores typed settings as (kind, value) rows in one SQLite connection. open first creates the
 * file with its modes, then opens it without SQLite's create flag. It then retries prepare (WAL,
 * integrity check, table) while another process holds the file locked. get, set and remove each
 * prepare one statement per call under a recursive mutex. transaction holds that same mutex while
 * its body calls them again. Every SQLite failure is logged with the path and mapped to a
 * SettingsErrc by errcOf.
 */
#include "core/settings/settings_store.hpp"

#include <chrono>
#include <thread>

#include <sqlite3.h>

#include <limits>

#include "core/records/log_line.hpp"
#include "core/settings/settings_error.hpp"
#include "core/settings/settings_file.hpp"

namespace velun {
namespace {

// These numbers are what the kind column holds on disk. Renumbering them would make existing rows
// read as the wrong type or fail with wrongStoredType.
enum Kind : int { TEXT = 1, INTEGER = 2, BOOLEAN = 3, BINARY = 4, DATE = 5 };

// Extended result codes are on (see open), so the low byte recovers the primary code; for example
// SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is SQLITE_BUSY, and maps to busy.
SettingsErrc errcOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return SettingsErrc::corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return SettingsErrc::busy;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return SettingsErrc::cannotOpen;
    default: return SettingsErrc::storageFailed;
  }
}

// Owns one prepared statement and finalizes it on every return path. Callers must check status()
// before using get(), since a failed prepare leaves the handle null.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    status_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int status() const { return status_; }
  sqlite3_stmt* get() const { return statement_; }

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the step. The
  // explicit size also means the key needs no terminating NUL.
  int bindText(int index, std::string_view text) {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int status_;
};

// Column 0 is the kind and column 1 the value. The value's SQLite storage type must match the
// kind, or the row is refused; for example kind 2 holding TEXT gives wrongStoredType instead of a
// converted number.
Result<SettingsValue> readValue(sqlite3_stmt* row) {
  const int kind = sqlite3_column_int(row, 0);
  const int type = sqlite3_column_type(row, 1);
  switch (kind) {
    case TEXT:
      if (type != SQLITE_TEXT) break;
      // The byte count is taken after the text pointer, so it measures that text; text with
      // embedded NULs keeps its full length.
      return SettingsValue(std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(row, 1))));
    case INTEGER:
      if (type != SQLITE_INTEGER) break;
      return SettingsValue(std::int64_t{sqlite3_column_int64(row, 1)});
    case BOOLEAN:
      if (type != SQLITE_INTEGER) break;
      return SettingsValue(sqlite3_column_int64(row, 1) != 0);
    case BINARY: {
      if (type != SQLITE_BLOB && type != SQLITE_NULL) break;
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
      // Both a NULL value and a zero-length blob give a null pointer, so either reads back as
      // empty Bytes.
      return SettingsValue(data == nullptr ? Bytes{} : Bytes(data, data + size));
    }
    case DATE:
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) break;
      return SettingsValue(SettingsDate(std::chrono::duration<double>(sqlite3_column_double(row, 1))));
    default: break;
  }
  return SettingsErrc::wrongStoredType;
}

// The return codes are ORed together; because SQLITE_OK is 0, the result is 0 only when both binds
// succeed, but a non-zero result is no longer a meaningful SQLite code.
int bindValue(sqlite3_stmt* statement, const SettingsValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int operator()(const std::string& text) const {
      return sqlite3_bind_int(s, 2, TEXT) | sqlite3_bind_text64(s, 3, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(std::int64_t number) const { return sqlite3_bind_int(s, 2, INTEGER) | sqlite3_bind_int64(s, 3, number); }
    int operator()(bool flag) const { return sqlite3_bind_int(s, 2, BOOLEAN) | sqlite3_bind_int(s, 3, flag ? 1 : 0); }
    int operator()(const Bytes& bytes) const {
      // A zero-length blob of a null pointer would be stored as NULL.
      static const std::uint8_t none = 0;
      return sqlite3_bind_int(s, 2, BINARY) |
             sqlite3_bind_blob64(s, 3, bytes.empty() ? &none : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
    int operator()(const SettingsDate& date) const {
      // A date is stored as a REAL count of seconds since 1970, fractions included.
      return sqlite3_bind_int(s, 2, DATE) | sqlite3_bind_double(s, 3, date.time_since_epoch().count());
    }
  };
  return std::visit(Binder{statement}, value);
}

}  // namespace

// The store object is built even when opening fails, so its destructor closes whatever handle
// SQLite returned and failure() can read that handle's message.
Result<std::unique_ptr<SettingsStore>> SettingsStore::open(const std::string& path) {
  if (const std::error_code error = createPrivateFile(path, GROUP_NAME)) {
    systemLogLine("settings database " + path + ": " + error.message());
    return error;
  }
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection; mutex_ serializes use across threads
  // instead. Without CREATE, a file that vanished after createPrivateFile makes this call fail
  // rather than be recreated with default modes.
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<SettingsStore> store(new SettingsStore(db, path));
  if (opened != SQLITE_OK) return store->failure(opened, "open");
  // Extended codes must be on before any step whose failure errcOf classifies by masking.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);

  // Two processes opening a new file together can find it locked while the other one
  // switches it to WAL; SQLite does not wait for that by itself. Retry within the
  // busy time-out instead of failing the open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  while (true) {
    const std::error_code error = store->prepare();
    // The loop ends on success, on any error other than busy, or once the deadline has passed;
    // only busy errors before the deadline sleep 10 ms and run prepare again.
    if (!error || (error != SettingsErrc::busy) || std::chrono::steady_clock::now() >= deadline) {
      if (error) return error;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return store;
}

// WAL mode, an integrity check that refuses a damaged file, the table.
std::error_code SettingsStore::prepare() {
  Statement wal(db_, "PRAGMA journal_mode=WAL");
  if (wal.status() != SQLITE_OK) return failure(wal.status(), "journal mode");
  const int walStep = sqlite3_step(wal.get());
  // The row holds the journal mode that took effect; its text is not checked, only that a row came
  // back.
  if (walStep != SQLITE_ROW) return failure(walStep, "journal mode");

  Statement check(db_, "PRAGMA quick_check");
  if (check.status() != SQLITE_OK) return failure(check.status(), "integrity check");
  const int checkStep = sqlite3_step(check.get());
  if (checkStep != SQLITE_ROW) return failure(checkStep, "integrity check");
  const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  // Anything other than the single word "ok" counts as damage and is reported through
  // SQLITE_CORRUPT, which errcOf maps to corrupt.
  if (verdict == nullptr || std::string_view(verdict) != "ok") return failure(SQLITE_CORRUPT, "integrity check");

  return execute(
      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value) "
      "WITHOUT ROWID");
}

// sqlite3_close_v2 accepts a null handle, which covers an open that returned none.
SettingsStore::~SettingsStore() { sqlite3_close_v2(db_); }

std::error_code SettingsStore::failure(int code, std::string_view what) {
  // Without a connection there is no per-connection message, so the generic text for the code is
  // used.
  const char* detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  systemLogLine("settings database " + path_ + ": " + std::string(what) + ": " + detail);
  return errcOf(code);
}

std::error_code SettingsStore::execute(const char* sql) {
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return failure(result, sql);
  return {};
}

// Returns an empty optional when no row matches (SQLITE_DONE), which keeps "not stored" apart from
// a read error.
Result<std::optional<SettingsValue>> SettingsStore::get(std::string_view key) {
  const std::lock_guard lock(mutex_);
  Statement select(db_, "SELECT kind, value FROM settings WHERE key = ?1");
  if (select.status() != SQLITE_OK) return failure(select.status(), "read");
  if (const int bound = select.bindText(1, key); bound != SQLITE_OK) return failure(bound, "read");
  const int step = sqlite3_step(select.get());
  if (step == SQLITE_DONE) return std::optional<SettingsValue>{};
  if (step != SQLITE_ROW) return failure(step, "read");
  Result<SettingsValue> value = readValue(select.get());
  if (!value) return value.error();
  return std::optional<SettingsValue>(std::move(*value));
}

// The upsert replaces kind and value together, so the same key can be rewritten with a different
// type.
std::error_code SettingsStore::set(std::string_view key, const SettingsValue& value) {
  const std::lock_guard lock(mutex_);
  Statement upsert(db_,
                   "INSERT INTO settings (key, kind, value) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
  if (upsert.status() != SQLITE_OK) return failure(upsert.status(), "write");
  if (upsert.bindText(1, key) != SQLITE_OK || bindValue(upsert.get(), value) != SQLITE_OK) {
    // Bind failures are folded into SQLITE_ERROR because the ORed code from bindValue is not a
    // real code; this maps to storageFailed.
    return failure(SQLITE_ERROR, "write");
  }
  if (const int step = sqlite3_step(upsert.get()); step != SQLITE_DONE) return failure(step, "write");
  return {};
}

// Removing a key that is not stored still ends in SQLITE_DONE, so it succeeds.
std::error_code SettingsStore::remove(std::string_view key) {
  const std::lock_guard lock(mutex_);
  Statement erase(db_, "DELETE FROM settings WHERE key = ?1");
  if (erase.status() != SQLITE_OK) return failure(erase.status(), "remove");
  if (const int bound = erase.bindText(1, key); bound != SQLITE_OK) return failure(bound, "remove");
  if (const int step = sqlite3_step(erase.get()); step != SQLITE_DONE) return failure(step, "remove");
  return {};
}

// BEGIN IMMEDIATE takes the database write lock at the start and waits up to the busy timeout for
// it. The body's own get and set calls lock mutex_ again, which works only because the mutex is
// recursive. On a failed body or COMMIT the ROLLBACK's own result is ignored, and the first error
// is returned.
std::error_code SettingsStore::transaction(const std::function<std::error_code()>& body) {
  const std::lock_guard lock(mutex_);
  if (const std::error_code error = execute("BEGIN IMMEDIATE")) return error;
  if (const std::error_code error = body()) {
    execute("ROLLBACK");
    return error;
  }
  if (const std::error_code error = execute("COMMIT")) {
    execute("ROLLBACK");
    return error;
  }
  return {};
}

}  // namespace velun

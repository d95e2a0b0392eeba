#pragma once
// One key -> typed value table in a SQLite file that several processes open at
// once (WAL journal, busy timeout). Nothing is cached: every read goes to the file.
//
//   CREATE TABLE settings (key TEXT PRIMARY KEY, kind INTEGER, value)
//   kind: 1 text, 2 integer, 3 boolean, 4 binary, 5 date (seconds since 1970, REAL)
//
// A new file is created with mode 0600, or 0660 with group "velun" when that group
// exists, so that the stored password stays with root and the velun group. A missing
// parent directory is created likewise (0700, or 02770 root:velun). A file that is
// not a database, or is corrupt, is reported and never replaced.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

struct sqlite3;

namespace velun {

using SettingsDate = std::chrono::sys_time<std::chrono::duration<double>>;
using SettingsValue = std::variant<std::string, std::int64_t, bool, Bytes, SettingsDate>;

class SettingsStore {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 5000;
  static constexpr const char* GROUP_NAME = "velun";

  static Result<std::unique_ptr<SettingsStore>> open(const std::string& path);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Result<std::optional<SettingsValue>> get(std::string_view key);
  std::error_code set(std::string_view key, const SettingsValue& value);
  std::error_code remove(std::string_view key);

  // Runs body between BEGIN IMMEDIATE and COMMIT, so a read followed by a write is
  // not interleaved with another process; an error from body rolls back.
  std::error_code transaction(const std::function<std::error_code()>& body);

  const std::string& path() const { return path_; }

 private:
  SettingsStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  std::error_code execute(const char* sql);
  std::error_code prepare();
  std::error_code failure(int code, std::string_view what);

  std::recursive_mutex mutex_;  // one connection, used from any thread of the process
  sqlite3* db_;
  std::string path_;
};

}  // namespace velun

#pragma once
// Common: the shared settings of the daemon and the apps, one instance per process.
//
// The settings live in one SQLite file that root's daemon and the user's apps both
// open (see SettingsStore): its path is the environment variable VELUN_SETTINGS_DB
// when set, else /var/lib/velun-shared/settings.db. That directory (2770 root:velun,
// made when the package is installed) sits beside velund's private /var/lib/velun
// (0700), not inside it: members of the group velun reach the settings and nothing
// of the daemon's own state. Every getter reads the file, so a value
// written by one process is seen by the other at its next read. Reads and writes
// report storage failures as errors instead of guessing a value.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/packet_data_asymmetric_key_util.hpp"
#include "core/records/client_token_data.hpp"
#include "core/records/reply0x02_data.hpp"
#include "core/settings/settings_store.hpp"

namespace velun {

// The tunnel's state as the apps last saw it; kept in memory only.
enum class VpnStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

class Common final : public MtuSource {
 public:
  static constexpr std::string_view SUITE_NAME = "K7QX29HMR3.velun";
  static constexpr const char* DATABASE_ENVIRONMENT = "VELUN_SETTINGS_DB";
  static constexpr const char* DEFAULT_DATABASE_PATH = "/var/lib/velun-shared/settings.db";
  static constexpr std::string_view DEFAULT_USERNAME = "guest@velun.app";
  static constexpr std::string_view DEFAULT_PASSWORD = "zinc";
  static constexpr std::string_view FIRST_RUN_DONE = "firstrun_2=false";
  // The AES-128 key of the enciphered proxy list pages and proxy records.
  static constexpr std::string_view PROXY_RECORD_KEY_HEX = "5C0E9A41D7B2368F0A4E19C7B83D5F62";

  static std::string databasePath();
  static Result<std::shared_ptr<Common>> open(const std::string& path);
  // The process's instance, opened at databasePath() on the first successful call.
  static Result<std::shared_ptr<Common>> shared();

  static const Bytes& proxyRecordKey();

  // Stored text when present and not empty, else the defaults above.
  Result<std::string> username();
  Result<std::string> password();

  // False when nothing is stored under the key.
  Result<bool> obfuscateVelunPacketHeader();
  Result<bool> autoReconnect();
  Result<bool> isAutoReconnect();
  Result<bool> useDummyRelay();

  std::error_code saveToken(const ClientTokenData& token);
  // None when absent, or when the stored bytes are not a token's JSON (logged).
  Result<std::optional<ClientTokenData>> loadToken();

  // The stored identifier, or a new upper-case UUID stored on first use.
  Result<std::string> deviceIdentifier();

  // Stores the reply and what follows from it, all in one transaction.
  std::error_code saveReply(const Reply0x02Data& reply);
  Result<std::optional<Reply0x02Data>> loadReply();

  Result<std::optional<SettingsDate>> accountExpiration();
  Result<std::optional<SettingsDate>> promotionExpiration();

  // True until the first call has run; every call marks the first run as done.
  Result<bool> isFirstRun();

  static Result<std::string> appVersionCode();

  // "mtu" for sealing handshake messages; 0 when unset or unreadable.
  std::int64_t storedMtu() const override;

  // Typed access to any key, as user-defaults readings behave: text also reads a
  // stored integer; booleans read integers (non-zero) and text ("true", "yes", 1-9);
  // integers read booleans and numeric text; binary and dates read only themselves.
  Result<std::optional<std::string>> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<Bytes>> data(std::string_view key) const;
  Result<std::optional<SettingsDate>> date(std::string_view key) const;
  std::error_code setText(std::string_view key, std::string_view value);
  std::error_code setBoolean(std::string_view key, bool value);
  std::error_code setInteger(std::string_view key, std::int64_t value);
  std::error_code setData(std::string_view key, ByteView value);
  std::error_code setDate(std::string_view key, SettingsDate value);
  std::error_code remove(std::string_view key);

  SettingsStore& store() { return *store_; }

  // In-memory state of the app.
  std::atomic<VpnStatus> serverStatus{VpnStatus::disconnected};
  std::atomic<bool> connectionTimeout{false};
  std::atomic<bool> refreshRelays{false};
  std::atomic<bool> showAlertAfterRefreshingRelays{false};

 private:
  explicit Common(std::unique_ptr<SettingsStore> store) : store_(std::move(store)) {}
  Result<std::string> textOr(std::string_view key, std::string_view fallback) const;

  std::unique_ptr<SettingsStore> store_;
};

}  // namespace velun

/*
 * The machine provider reads the first line of the machine-id file, checks it, and hashes it with
 * the app constant into a UUID-shaped text. completePlatformSignIn stores that text under the
 * user-id key and moves on to the connect page.
 */
#include "app/core/sign_in_provider.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/base/log.hpp"
#include "core/crypto/converter.hpp"
#include "core/crypto/prf.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::app {
namespace {

// Fixed per application: another app on the same machine derives another identifier.
constexpr std::string_view APP_ID = "com.velun.temp";

}  // namespace

Result<std::string> MachineSignInProvider::userIdentifier() {
  std::ifstream file(machineIdPath_);
  std::string machineId;
  // A missing, unreadable or empty file all report no_such_file_or_directory.
  if (!file || !std::getline(file, machineId)) return std::make_error_code(std::errc::no_such_file_or_directory);
  // The id must be exactly 32 hex digits; surrounding spaces or a shorter id give
  // invalid_argument.
  const bool valid = machineId.size() == 32 && std::all_of(machineId.begin(), machineId.end(), [](unsigned char c) {
                       return std::isxdigit(c) != 0;
                     });
  if (!valid) return std::make_error_code(std::errc::invalid_argument);
  const Bytes digest = hmacSha256(asBytes(machineId), asBytes(APP_ID));
  // The first 16 digest bytes give 32 hex digits, which are upper-cased and split 8-4-4-4-12 like
  // a UUID.
  std::string hex = Converter::bytesToHex(ByteView(digest).first(16));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::unique_ptr<SignInProvider> defaultSignInProvider() { return std::make_unique<MachineSignInProvider>(); }

std::optional<ViewPage> completePlatformSignIn(Common& common, SignInProvider& provider) {
  const Result<std::string> identifier = provider.userIdentifier();
  if (!identifier) {
    log::out("Authorization failed: ", identifier.error().message());
    return std::nullopt;
  }
  // A failed write also counts as a failed sign-in, and the page stays as it is.
  if (const std::error_code error = common.setText(settings_key::IOS_USER_ID, *identifier)) {
    log::out("Authorization failed: ", error.message());
    return std::nullopt;
  }
  log::out("Authorization successful.");
  return ViewPage::ConnectView;
}

}  // namespace velun::app

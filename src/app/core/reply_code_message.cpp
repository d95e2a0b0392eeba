/*
 * Maps each dispatcher reply code to the fixed text the apps display.
 */
#include "app/core/reply_code_message.hpp"

namespace velun::app {

std::string_view replyCodeMessage(ReplyCode code) {
  switch (code) {
    case ReplyCode::REPLY_CODE_SUCCESS: return "Relay list has been refreshed successfully.";
    case ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD: return "Wrong username/password.";
    case ReplyCode::REPLYCODE_ACCOUNT_EXPIRED: return "Account expired.";
    case ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED: return "Account is not activated.";
    case ReplyCode::REPLYCODE_CLIENT_VERSION_NOT_SUPPORTED:
      return "Client version is not supported. Please upgrade to the latest version.";
    case ReplyCode::REPLYCODE_ACCOUNT_DEVICE_OVERFLOW: return "Too many devices share the same account.";
    case ReplyCode::REPLYCODE_PROXY_IS_NULL: return "Proxies are null.";
    case ReplyCode::REPLYCODE_UNKNOWN_ERROR: return "Failed to refresh relay list due to unknown error.";
  }
  // Reached only for a value outside the listed enumerators, such as a code cast from an
  // unexpected number; it gets the unknown-error text.
  return "Failed to refresh relay list due to unknown error.";
}

}  // namespace velun::app

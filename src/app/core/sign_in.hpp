#pragma once
// Signing in with a user name and password. The account travels through the shared
// settings, where the dispatcher request reads it. Blocking for up to `limit`: the
// desktop app calls it off its window thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/core/view_page.hpp"
#include "core/dispatcher/dispatcher_error.hpp"
#include "core/dispatcher/dispatcher_service_options.hpp"
#include "core/records/reply_code.hpp"
#include "core/settings/common.hpp"

namespace velun::app {

struct SignInOutcome {
  ReplyCode replyCode = ReplyCode::REPLYCODE_UNKNOWN_ERROR;
  bool showLoginFailureAlert = true;
  std::optional<ViewPage> nextPage;       // ConnectView after success or an expired account
  bool requestSent = false;
  std::optional<DispatcherError> error;   // why the request brought no reply
};

// Sends the sign-in request and waits at most `limit`. The code is that of the reply
// this request received (stored like every reply); REPLYCODE_UNKNOWN_ERROR when it
// received none, whatever an earlier request stored.
ReplyCode loginSynchronously(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             std::optional<DispatcherError>* error = nullptr);

// The "Login" button: stores the account, refuses an empty name or password and the
// default account without a request, signs in, clears the stored account after a
// wrong password, and says which page comes next.
SignInOutcome signIn(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                     const std::string& username, const std::string& password,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The account sheet's "Save": the name under "username" and "IOSUserID", the password
// under "password". No request.
std::error_code saveAccount(Common& common, const std::string& username, const std::string& password);

// The account sheet with a check: signs in with the new account first and keeps it
// (with its reply) only when the dispatcher accepts it (success, or an expired
// account). Otherwise the account, token and reply stored before are put back, so a
// typing mistake does not sign the user out.
SignInOutcome checkAndSaveAccount(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                                  const std::string& username, const std::string& password,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velun::app

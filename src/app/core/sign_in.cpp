/*
 * Sign-in writes the account into the shared settings before the dispatcher request, because the
 * request reads it from there. loginSynchronously sends the request and stores non-success
 * replies, and signIn adds the local checks and picks the next page. checkAndSaveAccount wraps
 * signIn in an AccountSnapshot, so a refused account, its reply and any cleared fields are rolled
 * back to what was stored before.
 */
#include "app/core/sign_in.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/settings/settings_keys.hpp"

namespace velun::app {
namespace {

namespace key = settings_key;

bool blank(const std::string& text) {
  // An empty name counts as blank too, since all_of over no characters is true.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

SignInOutcome refused(ReplyCode code) {
  SignInOutcome outcome;
  outcome.replyCode = code;
  outcome.showLoginFailureAlert = true;
  return outcome;
}

// What a sign-in may overwrite, to be put back when it is refused.
class AccountSnapshot {
 public:
  explicit AccountSnapshot(Common& common) : common_(common) {
    // A failed read is kept as absent, so restore removes that key; a failed plan read restores 0.
    for (const std::string_view name : TEXTS) texts_.emplace_back(name, common.text(name).value_or(std::nullopt));
    for (const std::string_view name : DATES) dates_.emplace_back(name, common.date(name).value_or(std::nullopt));
    token_ = common.data(key::TOKEN).value_or(std::nullopt);
    plan_ = common.integer(key::PLAN).value_or(0);
  }

  void restore() {
    for (const auto& [name, value] : texts_) (void)(value ? common_.setText(name, *value) : common_.remove(name));
    for (const auto& [name, value] : dates_) (void)(value ? common_.setDate(name, *value) : common_.remove(name));
    (void)(token_ ? common_.setData(key::TOKEN, *token_) : common_.remove(key::TOKEN));
    (void)common_.setInteger(key::PLAN, plan_);
  }

 private:
  static constexpr std::string_view TEXTS[] = {key::USERNAME, key::PASSWORD, key::IOS_USER_ID, key::REPLY,
                                               key::MY_COUPON};
  static constexpr std::string_view DATES[] = {key::ACCOUNT_EXPIRATION, key::PROMOTION_EXPIRATION};
  Common& common_;
  std::vector<std::pair<std::string_view, std::optional<std::string>>> texts_;
  std::vector<std::pair<std::string_view, std::optional<SettingsDate>>> dates_;
  std::optional<Bytes> token_;
  std::int64_t plan_ = 0;
};

}  // namespace

ReplyCode loginSynchronously(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                             std::chrono::milliseconds limit, std::optional<DispatcherError>* error) {
  DispatcherOutcome outcome;
  {
    // The dispatcher exists only inside this block, so it is destroyed before the outcome is read.
    EntryRelayDispatcherServiceViaProxy dispatcher(common, options);
    outcome = dispatcher.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, limit);
  }
  if (!outcome.answered()) {
    // The error output is optional; a caller that passes nullptr gets only the code.
    if (error != nullptr) *error = outcome.error;
    log::system("sign-in got no reply: ", describe(outcome.error));
    return ReplyCode::REPLYCODE_UNKNOWN_ERROR;
  }
  // A success is stored by the request itself; the other answers are stored here.
  if (outcome.reply->replyCode != ReplyCode::REPLY_CODE_SUCCESS) {
    if (const std::error_code saveError = common->saveReply(*outcome.reply)) {
      log::system("cannot store the reply: ", saveError.message());
    }
  }
  return outcome.reply->replyCode;
}

SignInOutcome signIn(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                     const std::string& username, const std::string& password, std::chrono::milliseconds limit) {
  // The account is stored before any check, so even a refused blank or default name stays in the
  // settings.
  if (common->setText(key::USERNAME, username) || common->setText(key::PASSWORD, password)) {
    return refused(ReplyCode::REPLYCODE_UNKNOWN_ERROR);
  }
  // A password made only of spaces passes here; only the name is checked for whitespace.
  if (blank(username) || password.empty()) return refused(ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD);
  // The typed name is lower-cased before the comparison, and this refusal comes without a request.
  if (lowerCase(username) == Common::DEFAULT_USERNAME) return refused(ReplyCode::REPLYCODE_ACCOUNT_NOT_ACTIVATED);

  SignInOutcome outcome;
  outcome.requestSent = true;
  outcome.replyCode = loginSynchronously(common, options, limit, &outcome.error);
  // After a wrong password both stored fields are emptied, which checkAndSaveAccount later undoes.
  if (outcome.replyCode == ReplyCode::REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD) {
    (void)common->setText(key::USERNAME, "");
    (void)common->setText(key::PASSWORD, "");
  }
  // Every other code keeps the alert on and leaves nextPage empty.
  if (outcome.replyCode == ReplyCode::REPLY_CODE_SUCCESS || outcome.replyCode == ReplyCode::REPLYCODE_ACCOUNT_EXPIRED) {
    outcome.showLoginFailureAlert = false;
    outcome.nextPage = ViewPage::ConnectView;
  }
  return outcome;
}

std::error_code saveAccount(Common& common, const std::string& username, const std::string& password) {
  // Writing stops at the first failure, and the keys written before it stay written.
  if (const std::error_code error = common.setText(key::USERNAME, username)) return error;
  if (const std::error_code error = common.setText(key::IOS_USER_ID, username)) return error;
  return common.setText(key::PASSWORD, password);
}

}  // namespace velun::app

namespace velun::app {

SignInOutcome checkAndSaveAccount(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                                  const std::string& username, const std::string& password,
                                  std::chrono::milliseconds limit) {
  AccountSnapshot before(*common);
  SignInOutcome outcome = signIn(common, options, username, password, limit);
  // nextPage is set only for success or an expired account, so it decides whether the new account
  // is kept.
  if (outcome.nextPage) {
    (void)common->setText(key::IOS_USER_ID, username);
    return outcome;
  }
  // Puts back every snapshotted key, undoing signIn's writes and whatever the refused request
  // stored under those keys.
  before.restore();
  return outcome;
}

}  // namespace velun::app

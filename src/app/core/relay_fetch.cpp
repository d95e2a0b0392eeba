#include "app/core/relay_fetch.hpp"

#include <string>

#include "core/base/log.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"

namespace velun::app {
namespace {

// Publishes the lists of a reply, or logs why there are none.
void publish(const Reply0x02Data& reply, RelayFetchOutcome& outcome) {
  // The reply carries the client token: log what it holds, never the token itself.
  log::out("Start connecting with reply0x02 ",
           "code " + std::to_string(static_cast<int>(reply.replyCode)) + ", " +
               std::to_string(reply.entryRelays ? reply.entryRelays->size() : 0) + " entry relays, token " +
               (reply.token ? "present" : "absent"));
  outcome.info = ConnectionInfo::fromReply(reply);
  if (!outcome.info) {
    log::out("reply0x02 doesn't have entry and exit relays for reply code ",
             std::to_string(static_cast<int>(reply.replyCode)));
  }
}

std::optional<Reply0x02Data> storedReply(Common& common) {
  Result<std::optional<Reply0x02Data>> stored = common.loadReply();
  if (!stored) {
    log::system("cannot read the stored reply: ", stored.error().message());
    return std::nullopt;
  }
  return std::move(*stored);
}

}  // namespace

RelayFetchOutcome fetchRelays(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                              bool refresh, std::chrono::milliseconds limit) {
  RelayFetchOutcome outcome;
  if (!refresh) {
    if (std::optional<Reply0x02Data> stored = storedReply(*common)) {
      outcome.replyCode = stored->replyCode;
      publish(*stored, outcome);
      return outcome;
    }
  }

  outcome.requestSent = true;
  DispatcherOutcome answer;
  {
    EntryRelayDispatcherServiceViaProxy dispatcher(common, options);
    answer = dispatcher.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, limit);
  }
  if (answer.answered()) {
    // The client stores a success itself; any other answer is stored here so that the
    // connect page and the account view show what the dispatcher said.
    if (answer.reply->replyCode != ReplyCode::REPLY_CODE_SUCCESS) {
      if (const std::error_code error = common->saveReply(*answer.reply)) {
        log::system("cannot store the reply: ", error.message());
      }
    }
    outcome.replyCode = answer.reply->replyCode;
    publish(*answer.reply, outcome);
    return outcome;
  }

  // No reply: the lists of the stored reply stay, but the result reported is this
  // request's failure, not the code of an older reply.
  outcome.error = answer.error;
  outcome.replyCode = ReplyCode::REPLYCODE_UNKNOWN_ERROR;
  std::optional<Reply0x02Data> stored = storedReply(*common);
  if (!stored) {
    log::out("reply0x02 doesn't have entry and exit relays.");
    return outcome;
  }
  const ReplyCode code = outcome.replyCode;
  publish(*stored, outcome);
  outcome.replyCode = code;
  return outcome;
}

}  // namespace velun::app

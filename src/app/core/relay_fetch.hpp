#pragma once
// Fetching the relays for the connect page. Without `refresh` a stored reply is used
// as it is; otherwise one dispatcher request is sent and waited for at most `limit`.
// Blocking: the desktop app calls it off its window thread.
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/connection_info.hpp"
#include "core/dispatcher/dispatcher_error.hpp"
#include "core/dispatcher/dispatcher_service_options.hpp"
#include "core/settings/common.hpp"

namespace velun::app {

struct RelayFetchOutcome {
  // The lists to publish; none leaves the lists shown so far in place.
  std::optional<ConnectionInfo> info;
  // The code to report: this request's reply, or the stored reply used without a
  // request. REPLYCODE_UNKNOWN_ERROR when a request brought no reply.
  ReplyCode replyCode = ReplyCode::REPLYCODE_UNKNOWN_ERROR;
  bool requestSent = false;
  std::optional<DispatcherError> error;  // why a request brought no reply
};

RelayFetchOutcome fetchRelays(const std::shared_ptr<Common>& common, const DispatcherServiceOptions& options,
                              bool refresh, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velun::app

// velun-account-refresh: the account refresh that velund runs once a tunnel is up,
// as a short process of its own, so that the daemon itself carries no HTTP client
// or second TLS stack while the tunnel runs. Exit status 0: the dispatcher confirmed
// the account and the reply is stored; 1: anything else, with the reason on
// standard error.
#include <signal.h>

#include <chrono>

#include "core/base/log.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/settings/common.hpp"
#include "platform/linux/routing_mark.hpp"

namespace {

// Within velund's deadline for this helper (see tunnel_dependencies.cpp).
constexpr std::chrono::seconds kRequestLimit{120};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  using namespace velun;
  auto common = Common::shared();
  if (!common) {
    log::system("account refresh: the shared settings cannot be opened: ", common.error().message());
    return 1;
  }
  // Outside the tunnel, like every outer socket of the daemon.
  DispatcherServiceOptions options = DispatcherServiceOptions::fromEnvironment();
  options.transfer.socketMark = platform::RoutingMark::kMark;
  EntryRelayDispatcherServiceViaProxy dispatcher(*common, options);
  const DispatcherOutcome outcome =
      dispatcher.sendRequest0x02AndWait(-1, "", Request0x02Command::login, true, kRequestLimit);
  if (outcome.answered() && outcome.reply->replyCode == ReplyCode::REPLY_CODE_SUCCESS) {
    log::system("account refreshed: the reply is stored");
    return 0;
  }
  log::system("account refresh failed: ",
              outcome.error ? describe(outcome.error) : "reply code " + std::to_string(static_cast<int>(outcome.reply->replyCode)));
  return 1;
}

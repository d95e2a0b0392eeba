#include "tunnel/provider/tunnel_dependencies.hpp"

#include <boost/asio/ssl/context.hpp>

#include "core/base/log.hpp"
#include "core/dispatcher/entry_relay_dispatcher_service_via_proxy.hpp"
#include "core/trust/certificate_utils.hpp"
#include "platform/linux/routing_mark.hpp"

namespace velun::tunnel {

ProviderDependencies daemonTunnelDependencies() {
  ProviderDependencies dependencies;
  Result<std::shared_ptr<Common>> common = Common::shared();
  if (common) {
    dependencies.common = *common;
  } else {
    log::system("the shared settings cannot be opened: ", common.error().message());
  }
  dependencies.tlsContext = [] {
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    if (!CertificateUtils::configureTlsContext(tls->native_handle())) {
      log::system("the intermediate certificate cannot be read: no relay will be trusted");
    }
    return tls;
  };
  if (dependencies.common) {
    // The account refresh goes to the dispatcher outside the tunnel, like every outer socket.
    DispatcherServiceOptions options = DispatcherServiceOptions::fromEnvironment();
    options.transfer.socketMark = platform::RoutingMark::kMark;
    auto dispatcher = std::make_shared<EntryRelayDispatcherServiceViaProxy>(dependencies.common, options);
    dependencies.refreshAccount = [dispatcher](std::function<void(bool)> done) {
      dispatcher->sendRequest0x02(-1, "", Request0x02Command::login, true,
                                  [done = std::move(done)](std::optional<Reply0x02Data> reply,
                                                           std::optional<DispatcherError> error) {
                                    done(reply && !error && reply->replyCode == ReplyCode::REPLY_CODE_SUCCESS);
                                  });
    };
  }
  dependencies.prepareSocket = [](int fd) {
    if (const auto error = platform::applyRoutingMark(fd)) log::system("routing mark not set: ", error.message());
  };
  return dependencies;
}

}  // namespace velun::tunnel

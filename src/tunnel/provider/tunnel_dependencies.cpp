#include "tunnel/provider/tunnel_dependencies.hpp"

#include <boost/asio/ssl/context.hpp>

#include "core/base/log.hpp"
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
  dependencies.prepareSocket = [](int fd) {
    if (const auto error = platform::applyRoutingMark(fd)) log::system("routing mark not set: ", error.message());
  };
  return dependencies;
}

}  // namespace velun::tunnel

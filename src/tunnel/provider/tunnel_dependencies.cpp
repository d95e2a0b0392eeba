/*
 * Assembles the ProviderDependencies velund uses: the shared settings, a factory for TLS contexts,
 * an account refresh that runs a helper program on the given executor, and a hook that applies the
 * routing mark to each outer socket. The refresh is set only when the shared settings opened, so
 * without them it stays empty. Failures along the way are logged and the dependencies are still
 * returned.
 */
#include "tunnel/provider/tunnel_dependencies.hpp"

#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>

#include "core/base/log.hpp"
#include "core/trust/certificate_utils.hpp"
#include "platform/linux/command_runner.hpp"
#include "platform/linux/helper_process.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/routing_mark.hpp"

namespace velun::tunnel {
namespace {

constexpr const char* kAccountRefreshHelper = "velun-account-refresh";
// The helper gives up on its request after 120 s; this is the backstop.
constexpr std::chrono::seconds kAccountRefreshDeadline{130};

// Beside velund (the build tree, or an installation into one directory), else where
// the installation puts helper programs.
std::string accountRefreshHelperPath() {
  std::error_code error;
  // When /proc/self/exe cannot be read, only the helper directory is searched.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<std::string> candidates;
  if (!error) candidates.push_back((self.parent_path() / kAccountRefreshHelper).string());
  candidates.push_back(std::string(VELUN_HELPER_DIRECTORY) + "/" + kAccountRefreshHelper);
  return platform::findExecutable(candidates);
}

}  // namespace

ProviderDependencies daemonTunnelDependencies(const boost::asio::any_io_executor& executor) {
  ProviderDependencies dependencies;
  Result<std::shared_ptr<Common>> common = Common::shared();
  if (common) {
    dependencies.common = *common;
  } else {
    log::system("the shared settings cannot be opened: ", common.error().message());
  }
  dependencies.tlsContext = [] {
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // The context is returned even when configuration fails; the log line is the only sign.
    if (!CertificateUtils::configureTlsContext(tls->native_handle())) {
      log::system("the intermediate certificate cannot be read: no relay will be trusted");
    }
    return tls;
  };
  if (dependencies.common) {
    dependencies.refreshAccount = [executor](std::function<void(bool)> done) {
      // Looked up on every request, so a helper installed after velund started is still found.
      const std::string helper = accountRefreshHelperPath();
      if (helper.empty()) {
        log::system("account refresh skipped: no ", std::string(kAccountRefreshHelper) + " beside velund");
        done(false);
        return;
      }
      platform::runHelperProcess(executor, {helper}, kAccountRefreshDeadline,
                                 [done = std::move(done)](std::error_code error) {
                                   // A helper that ran and failed has said why itself.
                                   if (error && error != platform::PlatformErrc::commandFailed) {
                                     log::system("account refresh did not finish: ", error.message());
                                   }
                                   // Any error, including commandFailed, reports failure; only the
                                   // log line is skipped for it.
                                   done(!error);
                                 });
    };
  }
  dependencies.prepareSocket = [](int fd) {
    // The failure is logged and not passed back to the caller.
    if (const auto error = platform::applyRoutingMark(fd)) log::system("routing mark not set: ", error.message());
  };
  return dependencies;
}

}  // namespace velun::tunnel

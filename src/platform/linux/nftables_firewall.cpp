/*
 * Runs an nftables script through libnftables, which is loaded at run time: each run opens the
 * library, binds the few entry points it needs, runs the whole script in one context and keeps the
 * library's error text in lastError_.
 */
#include <nftables/libnftables.h>

#include "platform/linux/firewall.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/shared_library.hpp"

namespace velun::platform {
namespace {

// The few libnftables calls the firewall makes. The library (with libnftnl, libgmp,
// libjansson, ...) is loaded for one script and closed after it.
struct Nftables {
  decltype(&nft_ctx_new) contextNew = nullptr;
  decltype(&nft_ctx_free) contextFree = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_run_cmd_from_buffer) runFromBuffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;

  // Binds in order and stops at the first missing symbol, so a false result can leave later
  // pointers null; run then returns libraryUnavailable before calling any of them.
  bool bind(const SharedLibrary& library) {
    return library.bind(contextNew, "nft_ctx_new") && library.bind(contextFree, "nft_ctx_free") &&
           library.bind(bufferOutput, "nft_ctx_buffer_output") && library.bind(bufferError, "nft_ctx_buffer_error") &&
           library.bind(runFromBuffer, "nft_run_cmd_from_buffer") &&
           library.bind(errorBuffer, "nft_ctx_get_error_buffer");
  }
};

}  // namespace

std::error_code NftablesFirewall::run(const std::string& script) {
  auto library = SharedLibrary::open("libnftables.so.1");
  if (!library) return library.error();
  Nftables nft;
  if (!nft.bind(*library)) return PlatformErrc::libraryUnavailable;

  nft_ctx* context = nft.contextNew(NFT_CTX_DEFAULT);
  if (context == nullptr) return std::make_error_code(std::errc::not_enough_memory);
  // Buffering both streams keeps the library's messages out of the daemon's stdout and stderr; the
  // error buffer is what lastError_ copies below.
  nft.bufferOutput(context);
  nft.bufferError(context);
  const int result = nft.runFromBuffer(context, script.c_str());
  const char* errors = nft.errorBuffer(context);
  // lastError_ is replaced on every run that got a context, so a run that succeeds leaves whatever
  // the library buffered, usually nothing.
  lastError_ = errors != nullptr ? errors : "";
  nft.contextFree(context);
  // Any nonzero result becomes firewallRejected; the library's explanation is only in lastError_.
  if (result != 0) return PlatformErrc::firewallRejected;
  return {};
}

}  // namespace velun::platform

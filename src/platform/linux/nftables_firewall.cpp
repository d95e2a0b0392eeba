#include <nftables/libnftables.h>

#include <memory>

#include "platform/linux/firewall.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

struct ContextDeleter {
  void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

}  // namespace

std::error_code NftablesFirewall::run(const std::string& script) {
  std::unique_ptr<nft_ctx, ContextDeleter> context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context) return std::make_error_code(std::errc::not_enough_memory);
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  const int result = nft_run_cmd_from_buffer(context.get(), script.c_str());
  const char* errors = nft_ctx_get_error_buffer(context.get());
  lastError_ = errors != nullptr ? errors : "";
  if (result != 0) return PlatformErrc::firewallRejected;
  return {};
}

}  // namespace velun::platform

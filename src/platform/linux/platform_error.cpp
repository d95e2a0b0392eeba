/*
 * Gives PlatformErrc values their text through a single error category, so codes made by
 * make_error_code compare equal to the enum and print a readable message. Kernel failures instead
 * go through lastSystemError, which wraps errno in the generic category.
 */
#include "platform/linux/platform_error.hpp"

#include <cerrno>
#include <string>

namespace velun::platform {
namespace {

class PlatformCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.platform"; }

  std::string message(int value) const override {
    // An int that matches no enumerator, such as 0, leaves the switch and gets the fallback text
    // below.
    switch (static_cast<PlatformErrc>(value)) {
      case PlatformErrc::invalidAddress: return "not a valid IPv4 address or prefix";
      case PlatformErrc::invalidSettings: return "the tunnel network settings are incomplete or inconsistent";
      case PlatformErrc::interfaceNotFound: return "network interface not found";
      case PlatformErrc::malformedNetlinkReply: return "malformed netlink reply";
      case PlatformErrc::netlinkTimeout: return "the kernel did not answer the netlink request in time";
      case PlatformErrc::noRouteToRelay: return "no route to the relay outside the tunnel";
      case PlatformErrc::dnsBackendUnavailable: return "no way to configure DNS is available";
      case PlatformErrc::firewallRejected: return "nftables rejected the ruleset";
      case PlatformErrc::stateFileCorrupt: return "the applied-state file is corrupt";
      case PlatformErrc::fileTooLarge: return "file too large";
      case PlatformErrc::commandFailed: return "helper command failed";
      case PlatformErrc::libraryUnavailable: return "a system library could not be loaded";
    }
    return "unknown platform error";
  }
};

}  // namespace

const std::error_category& platformCategory() noexcept {
  // A function-local static gives the program one category object, and error_code equality
  // compares categories by address, so every PlatformErrc code must take its category from here.
  static const PlatformCategory category;
  return category;
}

std::error_code lastSystemError() noexcept { return {errno, std::generic_category()}; }

}  // namespace velun::platform

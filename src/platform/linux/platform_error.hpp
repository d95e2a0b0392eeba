#pragma once
// Failures of the Linux network layer, as std::error_code values. Kernel errors
// keep their errno in std::generic_category; these name what the layer itself rejects.
#include <system_error>

namespace velun::platform {

enum class PlatformErrc {
  invalidAddress = 1,
  invalidSettings,
  interfaceNotFound,
  malformedNetlinkReply,
  netlinkTimeout,
  noRouteToRelay,
  dnsBackendUnavailable,
  firewallRejected,
  stateFileCorrupt,
  fileTooLarge,
  commandFailed,
  libraryUnavailable,
};

const std::error_category& platformCategory() noexcept;

inline std::error_code make_error_code(PlatformErrc e) noexcept {
  return {static_cast<int>(e), platformCategory()};
}

// The errno of the last failed system call as an error code.
std::error_code lastSystemError() noexcept;

}  // namespace velun::platform

template <>
struct std::is_error_code_enum<velun::platform::PlatformErrc> : std::true_type {};

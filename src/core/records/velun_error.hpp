#pragma once
// The program's own catch-all error. Nothing in the tunnel raises it today.
#include <system_error>

namespace velun {

enum class VelunError { InternalError = 1 };

const std::error_category& velunErrorCategory() noexcept;

inline std::error_code make_error_code(VelunError e) noexcept {
  return {static_cast<int>(e), velunErrorCategory()};
}

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::VelunError> : std::true_type {};

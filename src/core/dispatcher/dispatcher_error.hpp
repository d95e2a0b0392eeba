#pragma once
// How a dispatcher exchange or one of its inputs failed. Exchanges through a proxy
// fail with an HttpError (400: no answer or a transport failure, 500: a status other
// than 200); everything else is a DispatcherErrc or the error of the record decoder.
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "core/records/http_error.hpp"

namespace velun {

enum class DispatcherErrc {
  recordTooShort = 1,
  recordTruncated,
  fieldTooLong,
  notHexText,
  notBase64,
  cannotOpen,
  notUtf8,
  notAUrl,
  invalidHostname,
  invalidCookie,
  noUsableProxy,
  cancelled,
  timedOut,
  transportSetupFailed,
  answerTooLarge,
};

const std::error_category& dispatcherCategory() noexcept;

inline std::error_code make_error_code(DispatcherErrc e) noexcept { return {static_cast<int>(e), dispatcherCategory()}; }

// The error a completion receives.
using DispatcherError = std::variant<HttpError, std::error_code>;

std::string describe(const DispatcherError& error);
std::string describe(const std::optional<DispatcherError>& error);

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::DispatcherErrc> : std::true_type {};

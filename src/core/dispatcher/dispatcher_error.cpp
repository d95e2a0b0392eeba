/*
 * Gives DispatcherErrc values an error category, so they become std::error_code values with
 * readable messages. It also turns either kind of DispatcherError into text. The category is a
 * single function-local static object, so every code built from DispatcherErrc refers to that same
 * category instance.
 */
#include "core/dispatcher/dispatcher_error.hpp"

namespace velun {
namespace {

class DispatcherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.dispatcher"; }

  std::string message(int value) const override {
    // A value with no case, such as 0 or 99, falls out of the switch to the generic text below.
    switch (static_cast<DispatcherErrc>(value)) {
      case DispatcherErrc::recordTooShort: return "the proxy record is shorter than 4 bytes";
      case DispatcherErrc::recordTruncated: return "the proxy record is shorter than its lengths say";
      case DispatcherErrc::fieldTooLong: return "a proxy record field is longer than 65535 bytes";
      case DispatcherErrc::notHexText: return "the text is not hexadecimal";
      case DispatcherErrc::notBase64: return "the text is not base64";
      case DispatcherErrc::cannotOpen: return "the sealed box could not be opened";
      case DispatcherErrc::notUtf8: return "the opened text is not UTF-8";
      case DispatcherErrc::notAUrl: return "the text is not an http or https URL";
      case DispatcherErrc::invalidHostname: return "the proxy host name is not a valid host";
      case DispatcherErrc::invalidCookie: return "the proxy cookie holds control characters";
      case DispatcherErrc::noUsableProxy: return "no usable dispatcher proxy was found";
      case DispatcherErrc::cancelled: return "the request was cancelled";
      case DispatcherErrc::timedOut: return "the request did not finish in time";
      case DispatcherErrc::transportSetupFailed: return "the HTTP transport could not be set up";
      case DispatcherErrc::answerTooLarge: return "the answer is larger than allowed";
    }
    return "unknown dispatcher error";
  }
};

}  // namespace

const std::error_category& dispatcherCategory() noexcept {
  // The static is initialised once on first use, and comparisons of error codes go by the address
  // returned here.
  static const DispatcherCategory category;
  return category;
}

std::string describe(const DispatcherError& error) {
  // An HttpError gives its own description. Any other error is an error_code, and its message
  // comes from whatever category it carries.
  if (const auto* http = std::get_if<HttpError>(&error)) return http->description();
  return std::get<std::error_code>(error).message();
}

// An absent error prints as "nil".
std::string describe(const std::optional<DispatcherError>& error) { return error ? describe(*error) : "nil"; }

}  // namespace velun

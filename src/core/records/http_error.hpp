#pragma once
// How a dispatcher exchange failed: errorCode 400 when the request itself failed
// (no answer, a transport error), 500 when the server answered with a status other
// than 200. Every failure the client reports is a clientError.
#include <optional>
#include <string>
#include <utility>

namespace velun {

struct HttpError {
  enum class Kind { clientError, serverError };
  Kind kind = Kind::clientError;
  int errorCode = 0;
  std::optional<std::string> message;

  static HttpError clientError(int errorCode, std::optional<std::string> message) {
    return {Kind::clientError, errorCode, std::move(message)};
  }
  static HttpError serverError(int errorCode, std::optional<std::string> message) {
    return {Kind::serverError, errorCode, std::move(message)};
  }

  std::string description() const {
    std::string text = kind == Kind::clientError ? "clientError" : "serverError";
    text += "(errorCode: " + std::to_string(errorCode) + ", message: " + message.value_or("nil") + ")";
    return text;
  }

  bool operator==(const HttpError&) const = default;
};

}  // namespace velun

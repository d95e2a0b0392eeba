/*
 * Implements the control wire format. It defines an error category for ControlErrc with readable
 * messages, and fixed code names that replies carry. parseRequest turns one line into a
 * ControlRequest, or into an error that keeps the id when it can. Reply, error and event lines
 * each end with a newline and are dumped with invalid UTF-8 replaced instead of throwing, so any
 * text can be echoed back.
 */
#include "daemon/control_protocol.hpp"

namespace velun::daemon {
namespace {

// message gives the text that people read; codeName gives the fixed string that clients can match
// on.
class ControlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.control"; }
  std::string message(int value) const override {
    switch (static_cast<ControlErrc>(value)) {
      case ControlErrc::badRequest: return "the request is not a JSON object with a text \"method\"";
      // 65536 here is the value of kMaxRequestSize (64 * 1024).
      case ControlErrc::requestTooLarge: return "the request is larger than 65536 bytes";
      case ControlErrc::requestTimeout: return "the request did not arrive in time";
      case ControlErrc::unknownMethod: return "no such method";
      case ControlErrc::permissionDenied:
        return "permission denied: only root and members of the group velun may control velund";
      case ControlErrc::invalidParams: return "invalid parameters";
      case ControlErrc::noConfiguration: return "no tunnel configuration has been saved";
      case ControlErrc::configurationDisabled: return "the tunnel configuration is not enabled";
      case ControlErrc::alreadyRunning: return "the tunnel is already running";
      case ControlErrc::notRunning: return "the tunnel is not running";
      case ControlErrc::busy: return "the tunnel is stopping; try again";
      case ControlErrc::internalError: return "internal error";
      case ControlErrc::tooManyClients: return "too many clients are connected";
      case ControlErrc::providerTimeout: return "the tunnel provider did not answer in time";
    }
    // An int that matches no enumerator still gets a generic text instead of an empty string.
    return "control error";
  }
};

const std::error_category& controlCategory() {
  // std::error_category compares categories by address, so a single function-local instance makes
  // every ControlErrc code compare equal in category.
  static const ControlCategory category;
  return category;
}

// An id may be null, an integer or a text; any other JSON type makes the request a badRequest.
bool validId(const nlohmann::json& id) { return id.is_null() || id.is_number_integer() || id.is_string(); }

}  // namespace

// This function, found by argument-dependent lookup together with the is_error_code_enum
// specialisation, lets a ControlErrc convert implicitly to std::error_code.
std::error_code make_error_code(ControlErrc e) noexcept { return {static_cast<int>(e), controlCategory()}; }

const char* codeName(ControlErrc error) {
  switch (error) {
    case ControlErrc::badRequest: return "badRequest";
    case ControlErrc::requestTooLarge: return "requestTooLarge";
    case ControlErrc::requestTimeout: return "requestTimeout";
    case ControlErrc::unknownMethod: return "unknownMethod";
    case ControlErrc::permissionDenied: return "permissionDenied";
    case ControlErrc::invalidParams: return "invalidParams";
    case ControlErrc::noConfiguration: return "noConfiguration";
    case ControlErrc::configurationDisabled: return "configurationDisabled";
    case ControlErrc::alreadyRunning: return "alreadyRunning";
    case ControlErrc::notRunning: return "notRunning";
    case ControlErrc::busy: return "busy";
    case ControlErrc::internalError: return "internalError";
    case ControlErrc::tooManyClients: return "tooManyClients";
    case ControlErrc::providerTimeout: return "providerTimeout";
  }
  // Values outside the enum map to internalError, the same code that errorLine uses for foreign
  // errors.
  return "internalError";
}

ParsedRequest parseRequest(std::string_view line) {
  ParsedRequest parsed;
  // The size is checked on the raw line before parsing, so a line of exactly 65536 bytes is still
  // parsed.
  if (line.size() > kMaxRequestSize) {
    parsed.error = ControlErrc::requestTooLarge;
    return parsed;
  }
  // parse with allow_exceptions false returns a discarded value instead of throwing on bad input.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    parsed.error = ControlErrc::badRequest;
    parsed.detail = "not valid JSON";
    return parsed;
  }
  if (!j.is_object()) {
    parsed.error = ControlErrc::badRequest;
    parsed.detail = "not a JSON object";
    return parsed;
  }
  // The id is taken before method and params are checked, so a request with a valid id but a bad
  // method still gets its id in the error reply. An invalid id leaves parsed.id null.
  if (const auto it = j.find("id"); it != j.end()) {
    if (!validId(*it)) {
      parsed.error = ControlErrc::badRequest;
      parsed.detail = "\"id\" must be an integer or a text";
      return parsed;
    }
    parsed.id = *it;
  }
  const auto method = j.find("method");
  if (method == j.end() || !method->is_string()) {
    parsed.error = ControlErrc::badRequest;
    parsed.detail = "\"method\" must be a text";
    return parsed;
  }
  ControlRequest request;
  request.id = parsed.id;
  request.method = method->get<std::string>();
  request.params = nlohmann::json::object();
  // A null "params" counts as absent and leaves the empty object; any other type besides object is
  // an invalidParams error, not a badRequest.
  if (const auto params = j.find("params"); params != j.end() && !params->is_null()) {
    if (!params->is_object()) {
      parsed.error = ControlErrc::invalidParams;
      parsed.detail = "\"params\" must be an object";
      return parsed;
    }
    request.params = std::move(*params);
  }
  parsed.request = std::move(request);
  return parsed;
}

std::string replyLine(const nlohmann::json& id, const nlohmann::json& result) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = true;
  j["result"] = result;
  // Compact output, and error_handler_t::replace turns invalid UTF-8 into replacement characters
  // instead of throwing, so echoing a method name or a detail cannot fail here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string errorLine(const nlohmann::json& id, std::error_code error, std::string_view detail) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = false;
  // Errors from other categories, such as system errors, go out with the code internalError but
  // keep their own message.
  const bool ours = error.category() == make_error_code(ControlErrc::badRequest).category();
  std::string message = error.message();
  // For example, unknownMethod with the detail "foo" gives the message "no such method: foo".
  if (!detail.empty()) message += ": " + std::string(detail);
  j["error"] = {{"code", ours ? codeName(static_cast<ControlErrc>(error.value())) : "internalError"},
                {"message", message}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string eventLine(std::string_view event, const nlohmann::json& body) {
  nlohmann::ordered_json j;
  j["event"] = event;
  // The body is always stored under "status", whatever the event's name.
  j["status"] = body;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace velun::daemon

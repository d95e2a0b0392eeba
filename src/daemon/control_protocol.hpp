#pragma once
// The control API's wire format: one JSON object per line, both ways.
//
//   request  {"id": 7, "method": "status", "params": {...}}      ("id", "params" optional)
//   reply    {"id": 7, "ok": true, "result": {...}}
//            {"id": 7, "ok": false, "error": {"code": "permissionDenied", "message": "..."}}
//   event    {"event": "status", "status": {...}}                 (after "subscribe")
//
// Pure: parsing and formatting only.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace velun::daemon {

inline constexpr std::size_t kMaxRequestSize = 64 * 1024;

enum class ControlErrc {
  badRequest = 1,
  requestTooLarge,
  requestTimeout,
  unknownMethod,
  permissionDenied,
  invalidParams,
  noConfiguration,
  configurationDisabled,
  alreadyRunning,
  notRunning,
  busy,
  internalError,
  tooManyClients,
  providerTimeout,
};

const char* codeName(ControlErrc error);
std::error_code make_error_code(ControlErrc e) noexcept;

struct ControlRequest {
  nlohmann::json id;  // null when absent; echoed in the reply
  std::string method;
  nlohmann::json params;  // an object (empty when absent)
};

// A line without its newline. On failure, `id` (when readable) still goes into the error reply.
struct ParsedRequest {
  std::optional<ControlRequest> request;
  std::error_code error;
  std::string detail;
  nlohmann::json id;
};
ParsedRequest parseRequest(std::string_view line);

std::string replyLine(const nlohmann::json& id, const nlohmann::json& result);
std::string errorLine(const nlohmann::json& id, std::error_code error, std::string_view detail = {});
std::string eventLine(std::string_view event, const nlohmann::json& body);

}  // namespace velun::daemon

template <>
struct std::is_error_code_enum<velun::daemon::ControlErrc> : std::true_type {};

/*
 * Both functions go through one helper that opens a new control connection for each request, turns
 * velund's refusal into an error code, keeps velund's message per thread, and reads the returned
 * settings into a DaemonSettings value.
 */
#include "app/core/protection_settings.hpp"

#include "daemon/control_client.hpp"
#include "daemon/control_protocol.hpp"

namespace velun::app {
namespace {

// Kept per thread, so concurrent callers each read the refusal from their own last request.
thread_local std::string refusal;

Result<daemon::DaemonSettings> call(const std::string& socketPath, const std::string& method,
                                    const nlohmann::json& params, std::chrono::milliseconds timeout) {
  // Cleared first, so a connection or transport failure leaves it empty and an older reason is
  // never reported for a new failure.
  refusal.clear();
  auto client = daemon::ControlClient::connect(socketPath, timeout);
  if (!client) return client.error();
  auto reply = (*client)->call(method, params, timeout);
  if (!reply) return reply.error();
  if (!reply->value("ok", false)) {
    const auto& error = (*reply)["error"];
    refusal = error.is_object() ? error.value("message", std::string()) : std::string();
    const bool denied = error.is_object() && error.value("code", std::string()) == "permissionDenied";
    // Only an error object whose code is "permissionDenied" becomes permissionDenied; any other
    // refusal becomes invalidParams, including one without an error object.
    return make_error_code(denied ? daemon::ControlErrc::permissionDenied : daemon::ControlErrc::invalidParams);
  }
  daemon::DaemonSettings settings;
  const auto& result = (*reply)["result"];
  // A reply marked ok must carry result.settings, and applySettingsChange must report nothing
  // back; anything else is a bad request.
  if (!result.is_object() || !result.contains("settings") ||
      !daemon::applySettingsChange(settings, result["settings"]).empty()) {
    return make_error_code(daemon::ControlErrc::badRequest);
  }
  return settings;
}

}  // namespace

Result<daemon::DaemonSettings> loadProtectionSettings(const std::string& socketPath, std::chrono::milliseconds timeout) {
  return call(socketPath, "getSettings", nlohmann::json::object(), timeout);
}

Result<daemon::DaemonSettings> changeProtectionSetting(const std::string& socketPath, const std::string& key, bool value,
                                                      std::chrono::milliseconds timeout) {
  return call(socketPath, "setSettings", {{"settings", {{key, value}}}}, timeout);
}

const std::string& lastProtectionRefusal() { return refusal; }

}  // namespace velun::app

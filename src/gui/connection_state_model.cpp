#include "gui/connection_state_model.hpp"

namespace velun::gui {
namespace {

QString textOf(const nlohmann::json& details, const char* key) {
  const auto it = details.find(key);
  return it != details.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

qint64 numberOf(const nlohmann::json& details, const char* key) {
  const auto it = details.find(key);
  if (it == details.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<qint64>(value);
  }
  return it->is_number_integer() ? static_cast<qint64>(it->get<std::int64_t>()) : 0;
}

}  // namespace

ConnectionStateModel::ConnectionStateModel(std::shared_ptr<Common> common, QObject* parent)
    : QObject(parent), common_(std::move(common)), state_(app::storedConnectionState(*common_)) {}

QString ConnectionStateModel::statusName(int statusCode) {
  static const char* const names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting",
                                      "disconnecting"};
  return statusCode >= 0 && statusCode <= 5 ? QString::fromLatin1(names[statusCode]) : QStringLiteral("unknown");
}

void ConnectionStateModel::applyStatus(const app::VpnStatusView& status) {
  const bool statusChanged = status.status != state_.statusCode || !daemonReachable_;
  if (status.status != state_.statusCode) {
    state_ = app::observeStatus(*common_, status.status);
  }
  daemonReachable_ = true;
  const nlohmann::json& d = status.details.is_object() ? status.details : nlohmann::json::object();
  relay_ = textOf(d, "relay");
  exitLocation_ = textOf(d, "exitLocation");
  protocol_ = textOf(d, "protocol");
  lastFailure_ = textOf(d, "lastFailure");
  bytesIn_ = numberOf(d, "bytesIn");
  bytesOut_ = numberOf(d, "bytesOut");
  ping_ = numberOf(d, "ping");
  since_ = numberOf(d, "since");
  emit changed();
  if (statusChanged) emit statusCodeChanged(state_.statusCode);
}

void ConnectionStateModel::markUnreachable(const QString& reason) {
  if (!daemonReachable_ && lastFailure_ == reason) return;
  daemonReachable_ = false;
  lastFailure_ = reason;
  emit changed();
}

}  // namespace velun::gui

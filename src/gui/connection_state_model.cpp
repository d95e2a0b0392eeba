/*
 * Turns velund's status replies into the values the window reads. applyStatus marks the service
 * reachable, maps a new status code through observeStatus and re-reads every figure from the
 * details object. markUnreachable resets everything to status 0. Each path emits changed, and
 * statusCodeChanged only when the code or the reachability moved.
 */
#include "gui/connection_state_model.hpp"

#include "app/core/user_messages.hpp"

namespace velun::gui {
namespace {

// A missing key or a non-string value gives an empty string.
QString textOf(const nlohmann::json& details, const char* key) {
  const auto it = details.find(key);
  return it != details.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Unsigned values above INT64_MAX are clamped; for example 2^64−1 becomes INT64_MAX. Floats,
// strings, booleans and missing keys give 0.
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

// Nothing stored is shown: the state is unknown until velund answers.
ConnectionStateModel::ConnectionStateModel(std::shared_ptr<Common> common, QObject* parent)
    : QObject(parent), common_(std::move(common)), state_(app::ConnectionState::forStatus(0)) {}

// Codes outside 0 to 5, such as -1 or 6, give "unknown".
QString ConnectionStateModel::statusName(int statusCode) {
  static const char* const names[] = {"invalid", "disconnected", "connecting", "connected", "reasserting",
                                      "disconnecting"};
  return statusCode >= 0 && statusCode <= 5 ? QString::fromLatin1(names[statusCode]) : QStringLiteral("unknown");
}

QString ConnectionStateModel::headline() const {
  switch (service_) {
    case Service::checking: return tr("Checking the Velun service…");
    case Service::unreachable: return tr("The Velun service is not running");
    case Service::reachable: break;
  }
  return QString::fromStdString(app::statusHeadline(state_.statusCode, details_));
}

void ConnectionStateModel::clearFigures() {
  relay_.clear();
  exitLocation_.clear();
  protocol_.clear();
  bytesIn_ = bytesOut_ = ping_ = since_ = 0;
  obfuscated_.reset();
  details_ = nlohmann::json::object();
}

void ConnectionStateModel::applyStatus(const app::VpnStatusView& status) {
  // A first reply, or a reply after velund was lost, counts as a status change even when the code
  // is the same. Watchers then hear that velund is back.
  const bool statusChanged = status.status != state_.statusCode || service_ != Service::reachable;
  // observeStatus runs only when the code really differs, so repeated replies do not re-derive the
  // state.
  if (status.status != state_.statusCode) state_ = app::observeStatus(*common_, status.status);
  service_ = Service::reachable;
  serviceProblem_.clear();
  // Details that are not an object become an empty one, so every read below falls back to empty or
  // zero.
  details_ = status.details.is_object() ? status.details : nlohmann::json::object();
  relay_ = textOf(details_, "relay");
  exitLocation_ = textOf(details_, "exitLocation");
  protocol_ = textOf(details_, "protocol");
  lastFailure_ = textOf(details_, "lastFailure");
  bytesIn_ = numberOf(details_, "bytesIn");
  bytesOut_ = numberOf(details_, "bytesOut");
  ping_ = numberOf(details_, "ping");
  since_ = numberOf(details_, "since");
  const auto obfuscated = details_.find("obfuscated");
  obfuscated_ = obfuscated != details_.end() && obfuscated->is_boolean() ? std::optional<bool>(obfuscated->get<bool>())
                                                                         : std::nullopt;
  emit changed();
  if (statusChanged) emit statusCodeChanged(state_.statusCode);
}

void ConnectionStateModel::markUnreachable(const QString& reason) {
  // A repeated loss with the same reason emits nothing, so watchers are not woken on each failed
  // poll.
  if (service_ == Service::unreachable && serviceProblem_ == reason) return;
  const bool statusChanged = service_ != Service::unreachable;
  service_ = Service::unreachable;
  serviceProblem_ = reason;
  // What velund said before it went away is no longer true.
  state_ = app::ConnectionState::forStatus(0);
  clearFigures();
  lastFailure_.clear();
  emit changed();
  if (statusChanged) emit statusCodeChanged(state_.statusCode);
}

}  // namespace velun::gui

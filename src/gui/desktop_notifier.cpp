/*
 * Turns status changes into desktop notifications. statusChanged compares each new code with the
 * previous one and, using stopRequested_ from tunnelRequested, chooses a "connected",
 * "disconnected" or "connection lost" message. send checks the per-user setting and passes the
 * message to the sink, which by default calls Notify on the session bus.
 */
#include "gui/desktop_notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSettings>
#include <QVariantMap>

#include "app/core/user_messages.hpp"

namespace velun::gui {
namespace {

constexpr const char* ENABLED_KEY = "notifications/enabled";

}  // namespace

DesktopNotifier::DesktopNotifier(AppController& controller, Sink sink, QObject* parent)
    : QObject(parent), controller_(controller), sink_(sink ? std::move(sink) : Sink(&DesktopNotifier::sendOverDBus)) {
  connect(&controller_.connectionState(), &ConnectionStateModel::statusCodeChanged, this,
          &DesktopNotifier::statusChanged);
  connect(&controller_, &AppController::tunnelRequested, this,
          [this](const QString& action) { stopRequested_ = action == QLatin1String("stop"); });
}

// The setting defaults to on when it has never been stored.
bool DesktopNotifier::enabled() { return QSettings().value(QLatin1String(ENABLED_KEY), true).toBool(); }

void DesktopNotifier::setEnabled(bool on) { QSettings().setValue(QLatin1String(ENABLED_KEY), on); }

void DesktopNotifier::statusChanged(int statusCode) {
  const ConnectionStateModel& state = controller_.connectionState();
  const int previous = previous_;
  // While velund is unreachable, -1 is stored, so the next status 3 after it returns is announced
  // as a new connection.
  previous_ = state.daemonReachable() ? statusCode : -1;
  // Only a tunnel that was connected, reasserting or disconnecting can be reported as lost or
  // ended.
  const bool wasUp = previous == 3 || previous == 4 || previous == 5;
  // A connection is announced only when it is new and velund is reachable. Any earlier stop
  // request is then dropped.
  if (statusCode == 3 && previous != 3 && state.daemonReachable()) {
    stopRequested_ = false;
    send(tr("Velun connected"), tr("Your traffic goes through Velun."));
    return;
  }
  if (!wasUp) return;
  if (!state.daemonReachable()) {
    send(tr("Velun connection lost"), state.serviceProblem());
  } else if (statusCode == 0 || statusCode == 1) {
    if (stopRequested_) {
      send(tr("Velun disconnected"), tr("Your traffic no longer goes through Velun."));
    } else {
      const QString failure = state.lastFailure();
      send(tr("Velun connection lost"),
           failure.isEmpty() ? tr("The tunnel stopped. Connect again from the Velun window or its tray menu.")
                             : QString::fromStdString(app::plainFailure(failure.toStdString())));
    }
  }
  // A finished stop clears the request, so a later unrequested drop reads as lost.
  if (statusCode == 0 || statusCode == 1) stopRequested_ = false;
}

void DesktopNotifier::send(const QString& summary, const QString& body) {
  if (!enabled()) return;
  sink_({summary, body});
}

void DesktopNotifier::sendOverDBus(const Notification& notification) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The Notify arguments are the app name, 0 so nothing is replaced, the icon name, the summary,
  // the body, no actions, no hints and -1 for the server's default timeout.
  call << QStringLiteral("Velun") << 0U << QStringLiteral("app.velun.Velun") << notification.summary
       << notification.body << QStringList() << QVariantMap() << -1;
  // No answer is awaited: a desktop without the service simply shows nothing.
  (void)QDBusConnection::sessionBus().send(call);
}

}  // namespace velun::gui

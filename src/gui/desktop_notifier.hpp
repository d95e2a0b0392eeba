#pragma once
// Desktop notifications for what happens to the tunnel while the user looks elsewhere:
// connected, disconnected (when the user asked), connection lost (when nobody asked).
// They go to the freedesktop notification service on the session bus; where there is
// none, nothing is shown. The user turns them off in the settings (a per-user choice,
// kept with the app's own settings, not in the machine's shared ones).
#include <QObject>
#include <QString>
#include <functional>

#include "gui/app_controller.hpp"

namespace velun::gui {

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  struct Notification {
    QString summary;
    QString body;
  };
  using Sink = std::function<void(const Notification&)>;

  // Without a sink the notifications go to org.freedesktop.Notifications.
  explicit DesktopNotifier(AppController& controller, Sink sink = {}, QObject* parent = nullptr);

  static bool enabled();
  static void setEnabled(bool on);

 private:
  void statusChanged(int statusCode);
  void send(const QString& summary, const QString& body);
  static void sendOverDBus(const Notification& notification);

  AppController& controller_;
  Sink sink_;
  int previous_ = -1;
  bool stopRequested_ = false;
};

}  // namespace velun::gui

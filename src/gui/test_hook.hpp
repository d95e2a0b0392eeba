#pragma once
// Drives the window from the command line for demonstrations and screenshots:
//   --page NAME         first page: VelunLoginView, ConnectView or BaseLoginView
//   --prefill USER      type USER (and $VELUN_GUI_PASSWORD) into the sign-in page
//   --sign-in-as USER   the same, then press "Login"
//   --connect           press the connect button once the relays are shown
//   --open WHAT         open "settings", "account" or "tray-menu" (the tray icon's menu,
//                       shown over the window) once the relays are shown (after
//                       "connected" when --connect is given)
// Milestones go to standard output as "velun-gui: ..." lines, which a script can wait for.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include "gui/app_controller.hpp"
#include "gui/content_view.hpp"

namespace velun::gui {

struct TestHookOptions {
  QString page;
  QString prefill;
  bool signIn = false;
  bool connect = false;
  QString open;
};

class TestHook : public QObject {
  Q_OBJECT

 public:
  TestHook(TestHookOptions options, AppController& controller, ContentView& window, QMenu* trayMenu = nullptr,
           QObject* parent = nullptr);

  static void milestone(const QString& text);

 private:
  void relaysShown();
  void statusChanged(int statusCode);
  void openWanted();

  TestHookOptions options_;
  AppController& controller_;
  ContentView& window_;
  QPointer<QMenu> trayMenu_;
  bool connectPressed_ = false;
  bool opened_ = false;
};

}  // namespace velun::gui

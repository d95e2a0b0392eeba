#pragma once
// StatusBarController: the tray icon. It shows the tunnel's state and offers connect
// or disconnect, the window and quit. Without a tray (no tray host, as under Xvfb)
// it does nothing and the window alone serves.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "gui/app_controller.hpp"

namespace velun::gui {

class ContentView;

class StatusBarController : public QObject {
  Q_OBJECT

 public:
  StatusBarController(AppController& controller, ContentView& window, QObject* parent = nullptr);
  bool available() const { return tray_ != nullptr; }

  // A round badge in the state's colour, used for the tray and the window.
  static QIcon stateIcon(int statusCode);

 private:
  void showState();

  AppController& controller_;
  ContentView& window_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_ = nullptr;
  QAction* state_ = nullptr;
  QAction* toggle_ = nullptr;
};

}  // namespace velun::gui

#pragma once
// StatusBarController: the tray icon. Its menu shows the tunnel's state and offers
// connect or disconnect, the window and quit. Without a tray host (as under Xvfb) the
// menu is kept up to date all the same but shown nowhere: the window alone serves.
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
  QMenu* menu() const { return menu_.get(); }
  QAction* connectToggle() const { return toggle_; }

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

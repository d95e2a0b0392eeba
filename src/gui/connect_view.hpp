#pragma once
// ConnectView: the main page. Entry relays and exit locations to choose from, the
// connect button, the live status of the tunnel, and the way to the settings, the
// account information and the account sheet.
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "gui/app_controller.hpp"

namespace velun::gui {

class SettingView;
class AccountView;
class VelunLoginSheetView;

class ConnectView : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectView(AppController& controller, QWidget* parent = nullptr);

  QPushButton* connectButton() const { return connect_; }
  QListWidget* entryList() const { return entries_; }
  QListWidget* exitList() const { return exits_; }
  // The state in words, the last failure (or velund's absence) and the status line
  // for what the user's actions brought.
  QLabel* headlineLabel() const { return statusLine_; }
  QLabel* failureLabel() const { return failure_; }
  QLabel* messageLine() const { return message_; }
  QLabel* relayLabel() const { return relay_; }
  QLabel* exitLabel() const { return exit_; }
  QLabel* protocolLabel() const { return protocol_; }
  QLabel* pingLabel() const { return ping_; }
  QLabel* durationLabel() const { return duration_; }

  SettingView* openSettings();
  AccountView* openAccount();
  VelunLoginSheetView* openLoginSheet();

  // The connect button's label for a raw status: "Click to connect", "Click to
  // disconnect", "Cancel" while connecting or reconnecting, "Disconnecting…".
  static QString connectLabel(int statusCode);
  // The country's name in the locale's words, or "Unknow".
  static QString countryName(const QString& countryCode);

 private:
  void showRelays();
  void showState();
  void statusCodeChanged(int statusCode);
  void showMessage(const QString& message, bool failure);
  void buttonClicked();

  AppController& controller_;
  QListWidget* entries_;
  QListWidget* exits_;
  QPushButton* connect_;
  QLabel* statusLine_;
  QLabel* relay_;
  QLabel* exit_;
  QLabel* protocol_;
  QLabel* traffic_;
  QLabel* ping_;
  QLabel* duration_;
  QLabel* failure_;
  QLabel* account_;
  QLabel* message_;
  QTimer clock_;
  bool startRequested_ = false;
};

}  // namespace velun::gui

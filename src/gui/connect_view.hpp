#pragma once
// ConnectView: the main page. Entry relays and exit locations to choose from, the
// connect button, the live status of the tunnel, and the way to the settings, the
// account information and the account sheet.
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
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
  QMessageBox* noticeAlert() const { return notice_; }

  SettingView* openSettings();
  AccountView* openAccount();
  VelunLoginSheetView* openLoginSheet();

  // The connect button's label for a state.
  static QString connectLabel(bool isConnected);
  // The country's name in the locale's words, or "Unknow".
  static QString countryName(const QString& countryCode);

 private:
  void showRelays();
  void showState();
  void statusCodeChanged(int statusCode);
  void showNotice(const QString& message);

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
  QTimer clock_;
  QPointer<QMessageBox> notice_;
  bool startRequested_ = false;
};

}  // namespace velun::gui

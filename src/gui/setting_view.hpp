#pragma once
// SettingView: the switches and values the user may change. Each control writes the
// shared settings at once; a value that is refused is not stored and the reason is
// shown. A choice the account imposes shows the imposed value and is disabled.
// The protection switches (lockdown, local network, auto-connect) belong to velund and
// go through its control socket; without velund they are disabled.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/settings/common.hpp"

namespace velun::gui {

class AppController;

class SettingView : public QDialog {
  Q_OBJECT

 public:
  // With a controller, a change made while the tunnel is up says that it applies at
  // the next connect and offers "Reconnect now".
  explicit SettingView(Common& common, QWidget* parent = nullptr, AppController* controller = nullptr);

  QCheckBox* obfuscateToggle() const { return obfuscate_; }
  QCheckBox* autoReconnectToggle() const { return autoReconnect_; }
  QComboBox* protocolChoice() const { return protocol_; }
  QSpinBox* mtuField() const { return mtu_; }
  QLineEdit* proxyField() const { return proxy_; }
  QLabel* problem() const { return problem_; }
  QCheckBox* lockdownToggle() const { return lockdown_; }
  QCheckBox* allowLocalNetworkToggle() const { return allowLocalNetwork_; }
  QCheckBox* autoConnectToggle() const { return autoConnect_; }
  QCheckBox* notificationsToggle() const { return notifications_; }
  QLabel* pendingNote() const { return pending_; }
  QPushButton* reconnectButton() const { return reconnect_; }

  // Reads every value again from the shared settings.
  void load();

 private:
  void report(std::error_code error);
  void loadProtection();
  void changeProtection(const char* key, bool on);
  // A tunnel setting was stored: while the tunnel is up, it applies at the next connect.
  void changedForTunnel();

  Common& common_;
  QCheckBox* obfuscate_;
  QCheckBox* autoReconnect_;
  QComboBox* protocol_;
  QSpinBox* mtu_;
  QLineEdit* proxy_;
  QLabel* problem_;
  QCheckBox* lockdown_;
  QCheckBox* allowLocalNetwork_;
  QCheckBox* autoConnect_;
  QCheckBox* notifications_;
  QLabel* pending_;
  QPushButton* reconnect_;
  AppController* controller_;
  bool loading_ = false;
};

}  // namespace velun::gui

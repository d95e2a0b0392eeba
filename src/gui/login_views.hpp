#pragma once
// The sign-in pages: BaseLoginView (the start page with the platform sign-in),
// VelunLoginView (user name and password) and VelunLoginSheetView (the account sheet
// opened from the connect page).
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "gui/app_controller.hpp"
#include "gui/secure_input_view.hpp"

namespace velun::gui {

class BaseLoginView : public QWidget {
  Q_OBJECT

 public:
  explicit BaseLoginView(AppController& controller, QWidget* parent = nullptr);
  QPushButton* signInButton() const { return signIn_; }
  QPushButton* paidUserButton() const { return paidUser_; }

 private:
  QPushButton* signIn_;
  QPushButton* paidUser_;
};

class VelunLoginView : public QWidget {
  Q_OBJECT

 public:
  explicit VelunLoginView(AppController& controller, QWidget* parent = nullptr);

  QLineEdit* usernameField() const { return username_; }
  SecureInputView* passwordField() const { return password_; }
  QPushButton* loginButton() const { return login_; }
  // The "Error" alert while it is shown; null otherwise.
  QMessageBox* failureAlert() const { return alert_; }
  bool showLoginFailureAlert() const { return alert_ != nullptr && alert_->isVisible(); }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void login();
  void finished(const app::SignInOutcome& outcome);

  AppController& controller_;
  QLineEdit* username_;
  SecureInputView* password_;
  QPushButton* login_;
  QPointer<QMessageBox> alert_;
  bool waiting_ = false;
};

class VelunLoginSheetView : public QDialog {
  Q_OBJECT

 public:
  explicit VelunLoginSheetView(Common& common, QWidget* parent = nullptr);
  QLineEdit* usernameField() const { return username_; }
  SecureInputView* passwordField() const { return password_; }

 private:
  Common& common_;
  QLineEdit* username_;
  SecureInputView* password_;
};

// The "Notice" or "Error" alert with its one button "Acknowledge"; not modal, so
// nothing waits on it.
QMessageBox* showAlert(QWidget* parent, const QString& title, const QString& message);

}  // namespace velun::gui

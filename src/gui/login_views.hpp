#pragma once
// The sign-in pages: BaseLoginView (the start page with the platform sign-in),
// VelunLoginView (user name and password) and VelunLoginSheetView (the account sheet
// opened from the connect page).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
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
  // Why the sign-in failed, under the button (no box to dismiss: the user only
  // needs to correct the fields).
  QLabel* failureLabel() const { return failure_; }
  bool showLoginFailureAlert() const { return !failure_->isHidden(); }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void login();
  void finished(const app::SignInOutcome& outcome);

  AppController& controller_;
  QLineEdit* username_;
  SecureInputView* password_;
  QPushButton* login_;
  QLabel* failure_;
  bool waiting_ = false;
};

// The account sheet: "Save" checks the account with the dispatcher first and keeps it
// only when it is accepted; the sheet closes then, and says why it stays otherwise.
class VelunLoginSheetView : public QDialog {
  Q_OBJECT

 public:
  explicit VelunLoginSheetView(AppController& controller, QWidget* parent = nullptr);
  QLineEdit* usernameField() const { return username_; }
  SecureInputView* passwordField() const { return password_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* failureLabel() const { return failure_; }

 private:
  AppController& controller_;
  QLineEdit* username_;
  SecureInputView* password_;
  QPushButton* save_;
  QLabel* failure_;
  bool waiting_ = false;
};

// A red line of text for a failure; hidden while empty.
QLabel* failureLine(QWidget* parent);
void showFailure(QLabel* label, const QString& text);

}  // namespace velun::gui

#pragma once
// AccountView: the plan and the expiry date of the signed-in account.
#include <QDialog>
#include <QLabel>

#include "core/settings/common.hpp"

namespace velun::gui {

class AccountView : public QDialog {
  Q_OBJECT

 public:
  explicit AccountView(Common& common, QWidget* parent = nullptr);
  QLabel* planLabel() const { return plan_; }
  QLabel* expirationLabel() const { return expiration_; }

 private:
  QLabel* plan_;
  QLabel* expiration_;
};

}  // namespace velun::gui

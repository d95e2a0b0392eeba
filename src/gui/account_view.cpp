/*
 * Builds a dialog that reads the plan, expiry date and username once, at construction, and shows
 * them in a form above a Close button.
 */
#include "gui/account_view.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "app/core/account_information.hpp"

namespace velun::gui {

AccountView::AccountView(Common& common, QWidget* parent)
    : QDialog(parent), plan_(new QLabel(this)), expiration_(new QLabel(this)) {
  setWindowTitle(tr("Account"));
  setMinimumWidth(360);
  const app::AccountInformation information = app::accountInformation(common);
  plan_->setText(QString::fromStdString(information.plan));
  expiration_->setText(QString::fromStdString(information.expirationDate));
  auto* form = new QFormLayout;
  // If the username cannot be read, that row stays blank and the dialog still opens.
  const Result<std::string> username = common.username();
  form->addRow(tr("Username"), new QLabel(username ? QString::fromStdString(*username) : QString(), this));
  form->addRow(tr("Plan"), plan_);
  form->addRow(tr("Expiration Date"), expiration_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close emits rejected, so the dialog ends through reject.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

}  // namespace velun::gui

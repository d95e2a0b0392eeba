/*
 * Builds the three sign-in screens and wires them to AppController. The start page either hands
 * the platform sign-in straight to the controller or switches the shared page to the user-name
 * form. The form and the account sheet each send credentials through the controller and wait for
 * its answer signal. Both keep a waiting_ flag that is set before the request and cleared only by
 * an answer, so repeated clicks or Return presses send one request, and answers that arrive while
 * nothing is pending are ignored.
 */
#include "gui/login_views.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/reply_code_message.hpp"
#include "gui/busy_indicator.hpp"
#include "gui/styles.hpp"

namespace velun::gui {
namespace {

// Makes a bold, centred heading ten points larger than the label's default font. The parent owns
// the label, so callers do not delete it.
QLabel* title(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSize(font.pointSize() + 10);
  font.setBold(true);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Builds the QString from the view's data and explicit length, so the text need not be
// null-terminated.
QString messageOf(ReplyCode code) {
  const std::string_view text = app::replyCodeMessage(code);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Starts hidden, and showFailure is what reveals it. Word wrap keeps a long reply message inside
// the page width.
QLabel* failureLine(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: #b3261e;"));
  label->hide();
  return label;
}

void showFailure(QLabel* label, const QString& text) {
  label->setText(text);
  // An empty string both clears and hides the label, which is how callers reset it before a new
  // attempt.
  label->setVisible(!text.isEmpty());
}

BaseLoginView::BaseLoginView(AppController& controller, QWidget* parent)
    : QWidget(parent), signIn_(new QPushButton(tr("sign in"), this)),
      paidUser_(new QPushButton(tr("Sign In with Velun(Paid User)"), this)) {
  signIn_->setStyleSheet(style::BLACK_BUTTON);
  paidUser_->setStyleSheet(style::GRAY_BUTTON);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(title(QStringLiteral("Velun"), this));
  layout->addSpacing(24);
  layout->addWidget(signIn_, 0, Qt::AlignHCenter);
  layout->addWidget(paidUser_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  // The paid-user lambda captures the controller by reference, so the controller must outlive this
  // view. That button only changes the shared page and sends nothing.
  connect(signIn_, &QPushButton::clicked, &controller, &AppController::platformSignIn);
  connect(paidUser_, &QPushButton::clicked, this,
          [&controller] { controller.selectedViewPage().setPage(app::ViewPage::VelunLoginView); });
}

VelunLoginView::VelunLoginView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), username_(new QLineEdit(this)),
      password_(new SecureInputView(tr("Password"), this)), login_(new QPushButton(tr("Login"), this)),
      failure_(failureLine(this)) {
  username_->setPlaceholderText(tr("Username"));
  username_->setAccessibleName(tr("Username"));
  login_->setStyleSheet(style::GRAY_BUTTON);
  // Return in either field is also connected to login below, so the default flag is not the only
  // way to submit.
  login_->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(tr("Username"), username_);
  form->addRow(tr("Password"), password_);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addWidget(title(QStringLiteral("Velun"), this));
  layout->addSpacing(16);
  layout->addLayout(form);
  layout->addSpacing(8);
  layout->addWidget(login_, 0, Qt::AlignHCenter);
  layout->addWidget(failure_);
  layout->addWidget(new BusyIndicator(controller, this));
  layout->addStretch(1);
  layout->setContentsMargins(48, 24, 48, 24);

  connect(login_, &QPushButton::clicked, this, &VelunLoginView::login);
  connect(username_, &QLineEdit::returnPressed, this, &VelunLoginView::login);
  connect(password_, &SecureInputView::returnPressed, this, &VelunLoginView::login);
  // finished answers every signInFinished, whoever started the sign-in, and relies on waiting_ to
  // drop the ones this view did not ask for.
  connect(&controller_, &AppController::signInFinished, this, &VelunLoginView::finished);
}

void VelunLoginView::login() {
  // The disabled button alone is not enough, because Return in either field still reaches this
  // method while a request is pending.
  if (waiting_) return;
  waiting_ = true;
  login_->setEnabled(false);
  // Clears the previous failure before sending, so an old message does not sit next to a new
  // attempt.
  showFailure(failure_, {});
  controller_.signIn(username_->text(), password_->text());
}

void VelunLoginView::finished(const app::SignInOutcome& outcome) {
  if (!waiting_) return;
  waiting_ = false;
  login_->setEnabled(true);
  // When the outcome asks for no alert, the label stays as login() left it: cleared and hidden.
  if (!outcome.showLoginFailureAlert) return;
  showFailure(failure_, messageOf(outcome.replyCode));
}

void VelunLoginView::hideEvent(QHideEvent* event) {
  // The fields hold their contents only while the page is shown.
  username_->clear();
  // Clears the password and masks it again, so the next visit starts masked even if the user had
  // revealed it.
  password_->setText({});
  password_->setSecured(true);
  showFailure(failure_, {});
  QWidget::hideEvent(event);
}

VelunLoginSheetView::VelunLoginSheetView(AppController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller), username_(new QLineEdit(this)),
      password_(new SecureInputView(tr("Password"), this)), save_(nullptr), failure_(failureLine(this)) {
  setWindowTitle(tr("Sign In with Velun(Paid User)"));
  username_->setPlaceholderText(tr("Username"));
  auto* form = new QFormLayout;
  form->addRow(tr("Username"), username_);
  form->addRow(tr("Password"), password_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
  save_ = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(failure_);
  layout->addWidget(new BusyIndicator(controller, this));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Accepting does not close the dialog here: this only sends checkAccount, and the dialog closes
  // later from the accountChecked handler.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (waiting_) return;
    waiting_ = true;
    save_->setEnabled(false);
    showFailure(failure_, {});
    controller_.checkAccount(username_->text(), password_->text());
  });
  connect(&controller_, &AppController::accountChecked, this, [this](const app::SignInOutcome& outcome) {
    if (!waiting_) return;
    waiting_ = false;
    save_->setEnabled(true);
    // A set nextPage counts as success, and accept() closes the sheet with the Accepted result.
    // Otherwise the sheet stays open and shows the reason from the reply code.
    if (outcome.nextPage) {
      accept();
      return;
    }
    showFailure(failure_, messageOf(outcome.replyCode));
  });
}

}  // namespace velun::gui

/*
 * Builds the settings dialog and writes each change as soon as a control reports it. Plain
 * settings go through the app setter functions on Common; protection switches go through velund's
 * socket with a one-second wait. load() reads everything back with loading_ set, so its own
 * setChecked and setValue calls do not turn into writes. A refused write reloads the dialog so the
 * controls show what is stored. A stored tunnel setting may reveal the pending note and the
 * Reconnect button.
 */
#include "gui/setting_view.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/packet_tunnel_provider_client.hpp"
#include "app/core/protection_settings.hpp"
#include "app/core/user_settings.hpp"
#include "gui/app_controller.hpp"
#include "gui/desktop_notifier.hpp"

namespace velun::gui {
namespace {

// The transports a tunnel can use, as stored under "protocolSelected".
const QStringList PROTOCOLS = {QStringLiteral("WSS"), QStringLiteral("UDP"), QStringLiteral("WSS_UDP")};

// velund answers at once or not at all: the window must not hang on it.
constexpr std::chrono::milliseconds VELUND_WAIT{1000};

}  // namespace

SettingView::SettingView(Common& common, QWidget* parent, AppController* controller)
    : QDialog(parent), common_(common), obfuscate_(new QCheckBox(tr("Obfuscate network traffic"), this)),
      autoReconnect_(new QCheckBox(tr("Switch connections automatically"), this)), protocol_(new QComboBox(this)),
      mtu_(new QSpinBox(this)), proxy_(new QLineEdit(this)), problem_(new QLabel(this)),
      lockdown_(new QCheckBox(tr("Block traffic outside the tunnel, also while disconnected"), this)),
      allowLocalNetwork_(new QCheckBox(tr("Allow the local network while blocking"), this)),
      autoConnect_(new QCheckBox(tr("Connect when the computer starts"), this)),
      notifications_(new QCheckBox(tr("Show desktop notifications"), this)), pending_(new QLabel(this)),
      reconnect_(new QPushButton(tr("Reconnect now"), this)), controller_(controller) {
  setWindowTitle(tr("Settings"));
  setMinimumWidth(440);
  protocol_->addItems(PROTOCOLS);
  // The spin box keeps typed values inside MIN_MTU to MAX_MTU, and load clamps the stored value to
  // the same range.
  mtu_->setRange(static_cast<int>(app::MIN_MTU), static_cast<int>(app::MAX_MTU));
  proxy_->setPlaceholderText(tr("Imported proxy record (hexadecimal)"));
  problem_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  problem_->setWordWrap(true);

  auto* form = new QFormLayout;
  form->addRow(obfuscate_);
  form->addRow(autoReconnect_);
  form->addRow(tr("Transfer Protocol"), protocol_);
  form->addRow(tr("MTU"), mtu_);
  form->addRow(tr("Imported proxy"), proxy_);
  form->addRow(lockdown_);
  form->addRow(allowLocalNetwork_);
  form->addRow(autoConnect_);
  form->addRow(notifications_);
  notifications_->setToolTip(tr("Connected, disconnected and connection lost"));
  pending_->setWordWrap(true);
  pending_->setText(tr("Changes apply at the next connect."));
  pending_->hide();
  reconnect_->hide();
  auto* pendingRow = new QHBoxLayout;
  pendingRow->addWidget(pending_, 1);
  pendingRow->addWidget(reconnect_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(problem_);
  layout->addLayout(pendingRow);
  layout->addWidget(buttons);
  connect(notifications_, &QCheckBox::toggled, this, [this](bool on) {
    // The notification choice is stored by DesktopNotifier rather than in Common, and it is
    // neither reported nor reloaded.
    if (!loading_) DesktopNotifier::setEnabled(on);
  });
  connect(reconnect_, &QPushButton::clicked, this, [this] {
    // Without a controller there is nothing to reconnect, and changedForTunnel never shows the
    // button in that case.
    if (controller_ == nullptr) return;
    controller_->reconnect();
    pending_->hide();
    reconnect_->hide();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  connect(obfuscate_, &QCheckBox::toggled, this, [this](bool on) {
    if (!loading_) report(app::setObfuscation(common_, on));
  });
  connect(autoReconnect_, &QCheckBox::toggled, this, [this](bool on) {
    if (!loading_) report(app::setAutoReconnect(common_, on));
  });
  connect(protocol_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    if (!loading_) report(app::setProtocolSelected(common_, text.toStdString()));
  });
  // Uses editingFinished rather than valueChanged, so arrow clicks and keystrokes do not each
  // store an intermediate value.
  connect(mtu_, &QSpinBox::editingFinished, this, [this] {
    if (!loading_) report(app::setMtu(common_, mtu_->value()));
  });
  connect(proxy_, &QLineEdit::editingFinished, this, [this] {
    // The proxy text is trimmed before it is stored, so surrounding spaces never reach the setter.
    if (!loading_) report(app::setProxyImported(common_, proxy_->text().trimmed().toStdString()));
  });
  connect(lockdown_, &QCheckBox::toggled, this, [this](bool on) { changeProtection("lockdown", on); });
  connect(allowLocalNetwork_, &QCheckBox::toggled, this, [this](bool on) { changeProtection("allowLocalNetwork", on); });
  connect(autoConnect_, &QCheckBox::toggled, this, [this](bool on) { changeProtection("autoConnect", on); });
  // Runs after all connections, so the first read happens under the loading_ guard.
  load();
}

void SettingView::loadProtection() {
  const auto settings =
      app::loadProtectionSettings(app::PacketTunnelProviderClient::socketPathFromEnvironment(), VELUND_WAIT);
  // Without an answer from velund, the three toggles are disabled with a tooltip and keep whatever
  // check state they had.
  for (auto* toggle : {lockdown_, allowLocalNetwork_, autoConnect_}) {
    toggle->setEnabled(settings.ok());
    toggle->setToolTip(settings ? QString() : tr("velund is not reachable"));
  }
  if (!settings) return;
  lockdown_->setChecked(settings->lockdown);
  allowLocalNetwork_->setChecked(settings->allowLocalNetwork);
  autoConnect_->setChecked(settings->autoConnect);
}

void SettingView::changeProtection(const char* key, bool on) {
  if (loading_) return;
  const auto settings =
      app::changeProtectionSetting(app::PacketTunnelProviderClient::socketPathFromEnvironment(), key, on, VELUND_WAIT);
  if (!settings) {
    // Prefers velund's own refusal text when the last answer carried one, and otherwise uses the
    // transport error's message.
    const std::string why = app::lastProtectionRefusal().empty() ? settings.error().message() : app::lastProtectionRefusal();
    problem_->setText(QString::fromStdString(why));
    // Reloading puts the toggle back to velund's state. The setChecked inside load does not call
    // back here, because loading_ is set.
    load();
    return;
  }
  // Protection changes never call changedForTunnel, so they do not show the pending note.
  problem_->clear();
}

void SettingView::load() {
  loading_ = true;
  const app::UserSettings settings = app::loadUserSettings(common_);
  obfuscate_->setChecked(settings.obfuscate.value);
  obfuscate_->setEnabled(settings.obfuscate.editable);
  autoReconnect_->setChecked(settings.autoReconnect.value);
  autoReconnect_->setEnabled(settings.autoReconnect.editable);
  const QString protocol = QString::fromStdString(settings.protocolSelected);
  // A stored protocol that is not in the list is added, so setCurrentText can select it rather
  // than keep the old choice; for example, a stored "TCP" becomes a fourth item.
  if (protocol_->findText(protocol) < 0) protocol_->addItem(protocol);
  protocol_->setCurrentText(protocol);
  // Clamped so an out-of-range stored value shows the nearest bound. For example, a stored 0 shows
  // MIN_MTU.
  mtu_->setValue(static_cast<int>(std::clamp(settings.mtu, app::MIN_MTU, app::MAX_MTU)));
  proxy_->setText(QString::fromStdString(settings.proxyImported));
  loadProtection();
  notifications_->setChecked(DesktopNotifier::enabled());
  loading_ = false;
}

void SettingView::report(std::error_code error) {
  // No error clears any earlier message.
  problem_->setText(error ? QString::fromStdString(error.message()) : QString());
  // A refused value is not stored: show what is.
  if (error) {
    load();
    return;
  }
  changedForTunnel();
}

void SettingView::changedForTunnel() {
  if (controller_ == nullptr) return;
  const ConnectionStateModel& state = controller_->connectionState();
  // Returns when velund is unreachable or the state is stable and not connected. A connected or
  // still-changing tunnel shows the note.
  if (!state.daemonReachable() || (state.isStable() && !state.isConnected())) return;
  pending_->show();
  reconnect_->show();
}

}  // namespace velun::gui

/*
 * Builds the main page and keeps it in step with the controller's models. showRelays rebuilds both
 * lists whenever ConnectionInfoModel changes. showState rewrites the button and the detail labels
 * on every state change, on busy changes and on each one-second tick. statusCodeChanged and the
 * tunnelRequested handler share startRequested_ so that a start which falls back to a stopped
 * status is reported once. buttonClicked either disconnects or asks the controller to connect with
 * the two selected rows. The settings, account and login dialogs are created on demand and delete
 * themselves when closed.
 */
#include "gui/connect_view.hpp"

#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QStyle>
#include <QVBoxLayout>

#include "app/core/connect_action.hpp"
#include "app/core/relay_labels.hpp"
#include "app/core/relay_selection.hpp"
#include "app/core/user_messages.hpp"
#include "app/core/reply_code_message.hpp"
#include "gui/account_view.hpp"
#include "gui/busy_indicator.hpp"
#include "gui/login_views.hpp"
#include "gui/setting_view.hpp"
#include "gui/styles.hpp"

namespace velun::gui {
namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Formatting follows the current default locale, so the units and separators depend on it.
QString bytesText(qint64 bytes) { return QLocale().formattedDataSize(bytes); }

// A negative span, such as a start time ahead of the local clock, shows as zero. Hours do not
// wrap: 3725 gives "01:02:05", and 360000 gives "100:00:00" because the width of 2 is only a
// minimum.
QString durationText(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Builds a section title whose font is the default one, bold and two points larger.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 2);
  label->setFont(font);
  return label;
}

}  // namespace

// Following statusName, 2 (connecting) and 4 (reasserting) give Cancel, 3 (connected) offers to
// disconnect, and 5 is disconnecting. 0, 1 and any unexpected code fall to the connect label.
QString ConnectView::connectLabel(int statusCode) {
  switch (statusCode) {
    case 2:
    case 4: return tr("Cancel");
    case 3: return tr("Click to disconnect");
    case 5: return tr("Disconnecting…");
    default: return tr("Click to connect");
  }
}

// A code that QLocale does not recognise maps to AnyTerritory and shows the app's unknown-country
// text instead of a blank.
QString ConnectView::countryName(const QString& countryCode) {
  const QLocale::Territory territory = QLocale::codeToTerritory(countryCode);
  if (territory == QLocale::AnyTerritory) return qt(app::UNKNOWN_COUNTRY);
  return QLocale::territoryToString(territory);
}

// Every child widget is parented to this view, so Qt deletes them with it. The signals are
// connected before the first showRelays and showState calls, so no update is missed between setup
// and the first paint.
ConnectView::ConnectView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), entries_(new QListWidget(this)), exits_(new QListWidget(this)),
      connect_(new QPushButton(this)), statusLine_(new QLabel(this)), relay_(new QLabel(this)),
      exit_(new QLabel(this)), protocol_(new QLabel(this)), traffic_(new QLabel(this)), ping_(new QLabel(this)),
      duration_(new QLabel(this)), failure_(new QLabel(this)), account_(new QLabel(this)), message_(new QLabel(this)) {
  connect_->setStyleSheet(style::CONNECT_BUTTON);
  // The button's minimum height is fixed at 56 pixels.
  connect_->setMinimumHeight(56);
  failure_->setWordWrap(true);
  failure_->setStyleSheet(QStringLiteral("color: #b3261e;"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont statusFont = statusLine_->font();
  statusFont.setBold(true);
  statusFont.setPointSize(statusFont.pointSize() + 4);
  statusLine_->setFont(statusFont);

  auto* refresh = new QPushButton(tr("Refresh"), this);
  auto* settings = new QPushButton(tr("Settings"), this);
  auto* account = new QPushButton(tr("Account"), this);
  auto* sheet = new QPushButton(tr("Sign In with Velun(Paid User)"), this);

  auto* top = new QHBoxLayout;
  top->addWidget(account_, 1);
  top->addWidget(refresh);
  top->addWidget(settings);
  top->addWidget(account);
  top->addWidget(sheet);

  auto* lists = new QGridLayout;
  lists->addWidget(heading(tr("Entry relay"), this), 0, 0);
  lists->addWidget(heading(tr("Exit relay"), this), 0, 1);
  lists->addWidget(entries_, 1, 0);
  lists->addWidget(exits_, 1, 1);
  lists->setRowStretch(1, 1);

  auto* details = new QFormLayout;
  details->addRow(tr("Relay"), relay_);
  details->addRow(tr("Exit"), exit_);
  details->addRow(tr("Protocol"), protocol_);
  details->addRow(tr("Traffic"), traffic_);
  details->addRow(tr("Ping"), ping_);
  details->addRow(tr("Duration"), duration_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(lists, 1);
  layout->addWidget(statusLine_, 0, Qt::AlignHCenter);
  layout->addWidget(connect_, 0, Qt::AlignHCenter);
  layout->addLayout(details);
  layout->addWidget(failure_);
  // The busy indicator watches the same controller and manages its own visibility.
  layout->addWidget(new BusyIndicator(controller, this));
  layout->addWidget(message_);

  connect(connect_, &QPushButton::clicked, this, &ConnectView::buttonClicked);
  connect(refresh, &QPushButton::clicked, this, [this] { controller_.fetchRelays(true); });
  connect(settings, &QPushButton::clicked, this, &ConnectView::openSettings);
  connect(account, &QPushButton::clicked, this, &ConnectView::openAccount);
  connect(sheet, &QPushButton::clicked, this, &ConnectView::openLoginSheet);
  // A new relay list rebuilds both lists; a state change only rewrites the labels.
  connect(&controller_.connectionInfo(), &ConnectionInfoModel::changed, this, &ConnectView::showRelays);
  connect(&controller_.connectionState(), &ConnectionStateModel::changed, this, &ConnectView::showState);
  connect(&controller_.connectionState(), &ConnectionStateModel::statusCodeChanged, this,
          &ConnectView::statusCodeChanged);
  // showState also runs on busy changes because tunnelWork text overrides the button label.
  connect(&controller_, &AppController::busyChanged, this, &ConnectView::showState);
  connect(&controller_, &AppController::notice, this, [this](const QString& text) { showMessage(text, true); });
  connect(&controller_, &AppController::information, this, [this](const QString& text) { showMessage(text, false); });
  // Remembers whether the pending request is a start, so statusCodeChanged can tell that a start
  // fell back to a stopped status. Any other action clears the message line.
  connect(&controller_, &AppController::tunnelRequested, this, [this](const QString& action) {
    startRequested_ = action == QLatin1String("start");
    if (!startRequested_) showMessage({}, false);
  });
  // The one-second tick keeps the duration counting even when velund sends no new figures.
  connect(&clock_, &QTimer::timeout, this, &ConnectView::showState);
  clock_.start(1000);
  showRelays();
  showState();
}

// Both lists are cleared and refilled on each call. An entry reads "country — name", or only the
// country when the name is missing or empty, with the relay address as its tooltip. An exit reads
// its country, then an optional location, an optional route on a second line and a premium tag.
void ConnectView::showRelays() {
  const app::ConnectionInfo& info = controller_.connectionInfo().info();
  entries_->clear();
  exits_->clear();
  for (const ConnectorData& relay : info.entryRelays) {
    const QString country = countryName(qt(app::countryCodeOf(relay)));
    const QString name = relay.name ? QString::fromStdString(*relay.name) : QString();
    auto* item = new QListWidgetItem(name.isEmpty() ? country : QStringLiteral("%1 — %2").arg(country, name), entries_);
    const std::optional<std::string> address = relay.geoInfo ? relay.geoInfo->relayAddress() : std::nullopt;
    if (address) item->setToolTip(QString::fromStdString(*address));
  }
  for (const CountryRegionHostsData& location : info.exitRelays) {
    QString text = countryName(QString::fromStdString(location.countryCode));
    if (location.location && !location.location->empty()) text += QStringLiteral(" — ") + QString::fromStdString(*location.location);
    if (const auto route = app::routeText(location.route)) text += QStringLiteral("\n") + qt(*route);
    if (app::isPremium(location)) text += QStringLiteral("  ") + tr("premium");
    exits_->addItem(text);
  }
  // An empty list gets one placeholder row with NoItemFlags, so it cannot be selected.
  for (QListWidget* list : {entries_, exits_}) {
    if (list->count() == 0) {
      auto* item = new QListWidgetItem(tr("Not available"), list);
      item->setFlags(Qt::NoItemFlags);
    }
  }
  // The stored choice is restored only when both lists hold real relays, so the placeholder rows
  // are never selected.
  if (!info.entryRelays.empty() && !info.exitRelays.empty()) {
    const app::RelayChoice choice = app::storedRelayChoice(controller_.common(), info);
    entries_->setCurrentRow(static_cast<int>(choice.entryIndex));
    exits_->setCurrentRow(static_cast<int>(choice.exitIndex));
  }
  // A failed username lookup leaves the account label empty.
  const Result<std::string> username = controller_.common().username();
  account_->setText(username ? QString::fromStdString(*username) : QString());
}

void ConnectView::showState() {
  const ConnectionStateModel& state = controller_.connectionState();
  const int status = state.statusCode();
  const bool reachable = state.daemonReachable();
  // While the app waits on velund for a start or a stop, the button says so.
  const QString asking = controller_.tunnelWork();
  // While velund is handling a start or stop, the controller's text replaces the status label and
  // the button stays disabled. It is also disabled during status 5, disconnecting.
  connect_->setText(!asking.isEmpty() ? asking : connectLabel(status));
  connect_->setEnabled(asking.isEmpty() && status != 5);
  // The "connected" property covers connecting, connected and reasserting. Unpolish and polish
  // make the style sheet match again on the changed property.
  connect_->setProperty("connected", status == 2 || status == 3 || status == 4);
  connect_->style()->unpolish(connect_);
  connect_->style()->polish(connect_);
  statusLine_->setText(state.headline());

  // Relay, exit and protocol details are shown only for statuses 2 to 4 while velund is reachable.
  const bool up = reachable && status >= 2 && status <= 4;
  const app::ConnectionInfo& info = controller_.connectionInfo().info();
  // The relay by its name and country, its address in the tooltip.
  QString relay = state.relay();
  if (const ConnectorData* known = app::relayAtAddress(info.entryRelays, state.relay().toStdString())) {
    const QString country = countryName(qt(app::countryCodeOf(*known)));
    relay = known->name ? QStringLiteral("%1 (%2)").arg(QString::fromStdString(*known->name), country) : country;
  }
  relay_->setText(up ? relay : QString());
  relay_->setToolTip(up ? state.relay() : QString());
  // The exit by its country's name (and location), velund's code in the tooltip.
  QString exit = state.exitLocation();
  // A value of two or more characters is replaced by the country name of its first two characters.
  // Anything after them is dropped unless exitLocationNamed finds a matching location, whose name
  // is then appended.
  if (exit.size() >= 2) exit = countryName(exit.left(2));
  if (const CountryRegionHostsData* location = app::exitLocationNamed(info.exitRelays, state.exitLocation().toStdString());
      location != nullptr && location->location && !location->location->empty()) {
    exit += QStringLiteral(" — ") + QString::fromStdString(*location->location);
  }
  exit_->setText(up ? exit : QString());
  exit_->setToolTip(up ? state.exitLocation() : QString());
  const bool obfuscated = state.obfuscated().value_or(controller_.common().obfuscateVelunPacketHeader().value_or(false));
  protocol_->setText(up && !state.protocol().isEmpty()
                         ? state.protocol() + (obfuscated ? tr(", traffic obfuscated") : tr(", not obfuscated"))
                         : QString());
  // Traffic is hidden while connecting (status 2) and shown while connected or reasserting.
  traffic_->setText(up && status != 2 ? tr("%1 received, %2 sent").arg(bytesText(state.bytesIn()), bytesText(state.bytesOut())) : QString());
  // Ping is shown only while connected, status 3.
  ping_->setText(status == 3 && reachable ? QString::fromStdString(app::pingText(state.ping())) : QString());
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // since is in seconds since the epoch; 0 means velund gave no start time, and then no duration
  // is shown.
  duration_->setText(state.isConnected() && reachable && state.since() > 0 ? durationText(now - state.since()) : QString());

  // velund's absence, or the last failure in plain words with velund's own in the tooltip.
  QString problem = state.serviceProblem();
  QString raw;
  // An unreachable service takes priority. Otherwise the last failure is shown only once the
  // tunnel is stopped (0 or 1), in plain words, with velund's wording kept for the tooltip.
  if (problem.isEmpty() && (status == 0 || status == 1) && !state.lastFailure().isEmpty()) {
    problem = QString::fromStdString(app::plainFailure(state.lastFailure().toStdString()));
    raw = state.lastFailure();
  }
  failure_->setText(problem);
  failure_->setToolTip(raw);
  failure_->setVisible(!problem.isEmpty());
}

void ConnectView::buttonClicked() {
  const ConnectionStateModel& state = controller_.connectionState();
  const int status = state.statusCode();
  // Cancel while connecting or reconnecting, disconnect while connected.
  if (state.daemonReachable() && (status == 2 || status == 3 || status == 4)) {
    controller_.disconnect();
    return;
  }
  // The relay count check catches the placeholder state, where the lists hold only disabled "Not
  // available" rows.
  if (entries_->currentRow() < 0 || exits_->currentRow() < 0 || controller_.connectionInfo().entryRelayCount() == 0) {
    showMessage(tr("Choose an entry relay and an exit relay first. If the lists are empty, press Refresh."), true);
    return;
  }
  // The previous message is cleared before a new attempt, so an old failure is not mistaken for a
  // new one.
  showMessage({}, false);
  controller_.connectAction(entries_->currentRow(), exits_->currentRow());
}

void ConnectView::statusCodeChanged(int statusCode) {
  // Reaching status 3 means the start succeeded, so a later drop is not blamed on it.
  if (statusCode == 3) startRequested_ = false;
  // A pending start that lands on 0 or 1 is reported once, and the flag is cleared either way.
  // When velund is lost, markUnreachable clears lastFailure before it emits 0, so no message is
  // shown then.
  if ((statusCode == 0 || statusCode == 1) && startRequested_) {
    startRequested_ = false;
    // The failure itself is shown under the button; the status line says the start did not succeed.
    if (!controller_.connectionState().lastFailure().isEmpty()) showMessage(tr("The connection did not come up."), true);
  }
}

// An empty message hides the line. The flag only picks the text colour.
void ConnectView::showMessage(const QString& message, bool failure) {
  message_->setText(message);
  message_->setStyleSheet(failure ? QStringLiteral("color: #b3261e;") : QStringLiteral("color: #1f6f43;"));
  message_->setVisible(!message.isEmpty());
}

// open() shows the dialog window-modal and returns at once. WA_DeleteOnClose frees the dialog, so
// the returned pointer is valid only until it closes.
SettingView* ConnectView::openSettings() {
  auto* view = new SettingView(controller_.common(), this, &controller_);
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->open();
  return view;
}

AccountView* ConnectView::openAccount() {
  auto* view = new AccountView(controller_.common(), this);
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->open();
  return view;
}

VelunLoginSheetView* ConnectView::openLoginSheet() {
  auto* view = new VelunLoginSheetView(controller_, this);
  view->setAttribute(Qt::WA_DeleteOnClose);
  // A successful sign-in may change the account and its relays, so the lists and username are
  // rebuilt.
  connect(view, &QDialog::accepted, this, &ConnectView::showRelays);
  view->open();
  return view;
}

}  // namespace velun::gui

/*
 * Mirrors the connection state into the window icon and a menu, and into a tray icon when the
 * desktop has a tray. showState runs on every ConnectionStateModel change and once at
 * construction. The menu is built even without a tray; tray_ then stays null and showState stops
 * before touching it. The toggle action disconnects while the tunnel is up or changing, and
 * otherwise connects with the rows selected in the connect view.
 */
#include "gui/status_bar_controller.hpp"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include "gui/content_view.hpp"

namespace velun::gui {

QIcon StatusBarController::stateIcon(int statusCode) {
  // Any code not tested below keeps this default colour, and the same icon is used for the window
  // and the tray.
  QColor color(QStringLiteral("#8e8e93"));                                // down
  if (statusCode == 3) color = QColor(QStringLiteral("#1f9d55"));          // connected
  if (statusCode == 2 || statusCode == 4 || statusCode == 5) color = QColor(QStringLiteral("#e6a700"));
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(color);
  painter.setPen(QPen(Qt::white, 4));
  painter.drawEllipse(QRectF(4, 4, 56, 56));
  painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(20, 22), QPointF(32, 44));  // a "V"
  painter.drawLine(QPointF(32, 44), QPointF(44, 22));
  return QIcon(pixmap);
}

StatusBarController::StatusBarController(AppController& controller, ContentView& window, QObject* parent)
    : QObject(parent), controller_(controller), window_(window) {
  connect(&controller_.connectionState(), &ConnectionStateModel::changed, this, &StatusBarController::showState);
  // The menu has no parent and is owned by menu_, because QSystemTrayIcon does not take ownership
  // of its context menu.
  menu_ = std::make_unique<QMenu>();
  state_ = menu_->addAction(QString());
  state_->setEnabled(false);
  toggle_ = menu_->addAction(QString());
  connect(toggle_, &QAction::triggered, this, [this] {
    const ConnectionStateModel& state = controller_.connectionState();
    // Up, or not yet stable, counts as active, so a click during a connect attempt disconnects
    // rather than starting another connect.
    if (state.daemonReachable() && (state.isConnected() || !state.isStable())) {
      controller_.disconnect();
      return;
    }
    ConnectView* view = window_.connectView();
    controller_.connectAction(view->entryList()->currentRow(), view->exitList()->currentRow());
  });
  menu_->addAction(tr("Show Velun"), this, [this] {
    window_.show();
    window_.raise();
    window_.activateWindow();
  });
  menu_->addSeparator();
  menu_->addAction(tr("Quit"), qApp, &QApplication::quit);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    showState();
    return;
  }
  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click shows the window; other activation reasons are left to the tray and its
    // menu.
    if (reason == QSystemTrayIcon::Trigger) window_.show();
  });
  showState();
  tray_->show();
}

void StatusBarController::showState() {
  const ConnectionStateModel& state = controller_.connectionState();
  // An unreachable daemon is drawn as code 0, the default icon, whatever statusCode reports.
  const QIcon icon = stateIcon(state.daemonReachable() ? state.statusCode() : 0);
  window_.setWindowIcon(icon);
  const QString status = state.headline();
  state_->setText(status);
  const int code = state.daemonReachable() ? state.statusCode() : 0;
  toggle_->setText(code == 2 || code == 4 ? tr("Cancel") : code == 3 ? tr("Disconnect")
                   : code == 5          ? tr("Disconnecting…")
                                        : tr("Connect"));
  // Code 5 shows "Disconnecting…" with the action disabled, so no further action can be started
  // from the menu in that state.
  toggle_->setEnabled(code != 5);
  if (!tray_) return;
  tray_->setIcon(icon);
  tray_->setToolTip(QStringLiteral("Velun: %1").arg(status));
}

}  // namespace velun::gui

/*
 * Scripts the GUI for command-line runs. The constructor picks the first page, hooks the
 * controller's signals so that each page change, relay fetch, status change, notice and sign-in
 * result prints a milestone line, and schedules any prefill. relaysShown, statusChanged and
 * openWanted then form a chain: once both relay lists are non-empty the hook presses connect at
 * most once. The requested page or menu opens either then or after status code 3 arrives, and
 * opened_ makes sure it opens only once.
 */
#include "gui/test_hook.hpp"

#include <QPoint>
#include <QTimer>
#include <cstdio>

#include "gui/setting_view.hpp"

namespace velun::gui {

void TestHook::milestone(const QString& text) {
  // The flush matters because stdout is fully buffered when piped, so a script waiting for the
  // line would otherwise see nothing until exit.
  std::printf("velun-gui: %s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

TestHook::TestHook(TestHookOptions options, AppController& controller, ContentView& window, QMenu* trayMenu,
                   QObject* parent)
    : QObject(parent), options_(std::move(options)), controller_(controller), window_(window), trayMenu_(trayMenu) {
  // When the name gives no page, the controller's current page stays.
  if (const auto page = app::viewPageFromRaw(options_.page.toStdString())) controller_.selectedViewPage().setPage(*page);
  connect(&controller_.selectedViewPage(), &SelectedViewPage::selectedViewPageChanged, this,
          [this] { milestone(QStringLiteral("page ") + controller_.selectedViewPage().rawValue()); });
  connect(&controller_, &AppController::relaysFetched, this, &TestHook::relaysShown);
  connect(&controller_.connectionState(), &ConnectionStateModel::statusCodeChanged, this, &TestHook::statusChanged);
  connect(&controller_, &AppController::notice, this, [](const QString& text) { milestone(QStringLiteral("notice ") + text); });
  connect(&controller_, &AppController::signInFinished, this, [](const app::SignInOutcome& outcome) {
    milestone(QStringLiteral("signed in with reply code %1").arg(static_cast<int>(outcome.replyCode)));
  });
  // The starting page is printed here because the signal only reports later changes.
  milestone(QStringLiteral("page ") + controller_.selectedViewPage().rawValue());

  if (!options_.prefill.isEmpty()) {
    VelunLoginView* login = window_.velunLoginView();
    const QString password = qEnvironmentVariable("VELUN_GUI_PASSWORD");
    // A zero timer defers the filling until after the constructor returns and the event loop runs.
    // The password is read from the environment now and captured by value.
    QTimer::singleShot(0, this, [this, login, password] {
      login->usernameField()->setText(options_.prefill);
      login->passwordField()->setText(password);
      milestone(QStringLiteral("filled in"));
      if (options_.signIn) login->loginButton()->click();
    });
  }
  // Without --connect, opening only waits for the event loop. The exception is a window starting
  // on ConnectView, where relaysShown opens it once the relay lists arrive.
  if (!options_.connect && !options_.open.isEmpty() && controller_.selectedViewPage().page() != app::ViewPage::ConnectView) {
    QTimer::singleShot(0, this, &TestHook::openWanted);
  }
}

void TestHook::relaysShown() {
  const ConnectionInfoModel& info = controller_.connectionInfo();
  milestone(QStringLiteral("relays %1 %2").arg(info.entryRelayCount()).arg(info.exitRelayCount()));
  // If the entry or exit list is empty, neither connecting nor opening happens until a later fetch
  // brings both.
  if (info.entryRelayCount() == 0 || info.exitRelayCount() == 0) return;
  if (options_.connect && !connectPressed_) {
    connectPressed_ = true;
    // If already connected, no status change will come, so calling statusChanged(3) here prints
    // the status and, with connectPressed_ now set, opens the wanted page.
    if (controller_.connectionState().isConnected()) {
      statusChanged(3);
      return;
    }
    // After the lists are drawn, as a person would.
    QTimer::singleShot(300, this, [this] { window_.connectView()->connectButton()->click(); });
    return;
  }
  // Without --connect, the relay lists arriving are the trigger for opening.
  if (!options_.connect) openWanted();
}

void TestHook::statusChanged(int statusCode) {
  milestone(QStringLiteral("status %1 %2").arg(statusCode).arg(ConnectionStateModel::statusName(statusCode)));
  // connectPressed_ limits this to runs where the hook pressed connect itself.
  if (statusCode == 3 && connectPressed_) openWanted();
}

void TestHook::openWanted() {
  // opened_ makes sure the constructor's timer, relaysShown and statusChanged open the target only
  // once between them.
  if (opened_ || options_.open.isEmpty()) return;
  opened_ = true;
  if (options_.open == QLatin1String("settings")) window_.connectView()->openSettings();
  if (options_.open == QLatin1String("account")) window_.connectView()->openAccount();
  // trayMenu_ is a QPointer, so a menu deleted meanwhile reads as null and is skipped.
  if (options_.open == QLatin1String("tray-menu") && trayMenu_) {
    // Where a tray host would open it: near the top right corner of the screen.
    trayMenu_->popup(window_.mapToGlobal(QPoint(window_.width() - trayMenu_->sizeHint().width() - 8, 8)));
  }
  // Any --open value other than the three names opens nothing but still prints this line.
  milestone(QStringLiteral("opened ") + options_.open);
}

}  // namespace velun::gui

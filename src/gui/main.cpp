// velun-gui: the desktop app. One window (ContentView) and, where the desktop has a
// tray, a tray icon. See test_hook.hpp for the options that drive it for screenshots.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>

#include "app/core/connection_state.hpp"
#include "app/core/group_access.hpp"
#include "gui/app_controller.hpp"
#include "gui/content_view.hpp"
#include "gui/desktop_notifier.hpp"
#include "gui/single_instance.hpp"
#include "gui/status_bar_controller.hpp"
#include "gui/test_hook.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velun-gui"));
  QApplication::setOrganizationName(QStringLiteral("Velun"));
  QApplication::setApplicationDisplayName(QStringLiteral("Velun"));
  // Sets the desktop entry name that Qt reports to the desktop environment for this application.
  QGuiApplication::setDesktopFileName(QStringLiteral("app.velun.Velun"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Velun VPN"));
  parser.addHelpOption();
  const QCommandLineOption page(QStringLiteral("page"), QStringLiteral("First page."), QStringLiteral("NAME"));
  const QCommandLineOption prefill(QStringLiteral("prefill"), QStringLiteral("Fill in the sign-in page."), QStringLiteral("USER"));
  const QCommandLineOption signInAs(QStringLiteral("sign-in-as"), QStringLiteral("Sign in (password from VELUN_GUI_PASSWORD)."),
                                    QStringLiteral("USER"));
  const QCommandLineOption connectOption(QStringLiteral("connect"), QStringLiteral("Connect once the relays are shown."));
  const QCommandLineOption open(QStringLiteral("open"), QStringLiteral("Open settings or account."), QStringLiteral("WHAT"));
  const QCommandLineOption autostart(QStringLiteral("autostart"),
                                     QStringLiteral("Started at login: only the tray icon, and nothing at all "
                                                    "where there is no tray or the user cannot use Velun."));
  parser.addOptions({page, prefill, signInAs, connectOption, open, autostart});
  // process() handles --help and rejects unknown options itself, ending the process, so the code
  // below sees only the declared options.
  parser.process(application);
  const bool atLogin = parser.isSet(autostart);
  // A second start brings the first window to the front instead of opening another.
  velun::gui::SingleInstance instance;
  // Runs before the settings are opened, so a second start touches nothing. When no instance
  // answers, this one starts listening for later starts instead.
  if (instance.handOverToRunning()) {
    std::fprintf(stderr, "velun-gui: already running; its window is brought to the front\n");
    return 0;
  }
  // At login without a tray there is nothing to show, so the process ends with status 0 rather
  // than opening a window.
  if (atLogin && !QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "velun-gui: no tray to start in\n");
    return 0;
  }

  const velun::Result<std::shared_ptr<velun::Common>> common = velun::Common::shared();
  // Opening the shared settings failed. The message names the database path and the error, plus
  // group-access advice when groupAccessAdvice returns any.
  if (!common) {
    const std::string advice = velun::app::groupAccessAdvice(
        velun::Common::databasePath(), velun::app::PacketTunnelProviderClient::socketPathFromEnvironment());
    QString text = QObject::tr("Velun cannot open its settings (%1): %2.")
                       .arg(QString::fromStdString(velun::Common::databasePath()),
                            QString::fromStdString(common.error().message()));
    if (!advice.empty()) {
      QString sentence = QString::fromStdString(advice);
      // Capitalises the advice's first letter so it reads as its own sentence. The index is valid
      // because empty advice is excluded just above.
      sentence[0] = sentence[0].toUpper();
      text += QStringLiteral("\n\n") + sentence + QLatin1Char('.');
    }
    std::fprintf(stderr, "velun-gui: %s\n", text.toUtf8().constData());
    if (atLogin) return 4;  // no window at login for someone who cannot use Velun
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Velun"), text, QMessageBox::Close);
    // With a zero delay, the milestone runs once exec() has started the box's event loop, and it
    // reports the box text with whitespace simplified.
    QTimer::singleShot(0, &box, [&box] { velun::gui::TestHook::milestone(QStringLiteral("shown: ") + box.text().simplified()); });
    box.exec();
    return 4;
  }
  velun::gui::AppSetup setup;
  setup.common = *common;
  setup.dispatcher = velun::DispatcherServiceOptions::fromEnvironment();
  velun::gui::AppController controller(std::move(setup));
  velun::gui::ContentView window(controller);
  velun::gui::StatusBarController tray(controller, window);
  velun::gui::DesktopNotifier notifier(controller);
  // Clears only the minimised bit and adds the active one, so a maximised window stays maximised
  // when a later start asks for it.
  QObject::connect(&instance, &velun::gui::SingleInstance::activationRequested, &window, [&window] {
    window.show();
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.raise();
    window.activateWindow();
  });

  velun::gui::TestHookOptions hook;
  hook.page = parser.value(page);
  // --sign-in-as also supplies the prefill user and overrides --prefill when both are given.
  hook.prefill = parser.isSet(signInAs) ? parser.value(signInAs) : parser.value(prefill);
  hook.signIn = parser.isSet(signInAs);
  hook.connect = parser.isSet(connectOption);
  hook.open = parser.value(open);
  // Created after the window and the tray so that it can reach the tray's menu.
  velun::gui::TestHook testHook(hook, controller, window, tray.menu());

  // At login only the tray icon appears; the window opens from its menu.
  if (!atLogin || !tray.available()) window.show();
  // Started only after the window, tray, notifier and test hook have been connected to the
  // controller.
  controller.start();
  // Closing the window quits only when there is no tray to come back from.
  QApplication::setQuitOnLastWindowClosed(!tray.available());
  return QApplication::exec();
}

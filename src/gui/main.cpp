// velun-gui: the desktop app. One window (ContentView) and, where the desktop has a
// tray, a tray icon. See test_hook.hpp for the options that drive it for screenshots.
#include <QApplication>
#include <QCommandLineParser>

#include "app/core/connection_state.hpp"
#include "gui/app_controller.hpp"
#include "gui/content_view.hpp"
#include "gui/status_bar_controller.hpp"
#include "gui/test_hook.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velun-gui"));
  QApplication::setApplicationDisplayName(QStringLiteral("Velun"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Velun VPN"));
  parser.addHelpOption();
  const QCommandLineOption page(QStringLiteral("page"), QStringLiteral("First page."), QStringLiteral("NAME"));
  const QCommandLineOption prefill(QStringLiteral("prefill"), QStringLiteral("Fill in the sign-in page."), QStringLiteral("USER"));
  const QCommandLineOption signInAs(QStringLiteral("sign-in-as"), QStringLiteral("Sign in (password from VELUN_GUI_PASSWORD)."),
                                    QStringLiteral("USER"));
  const QCommandLineOption connectOption(QStringLiteral("connect"), QStringLiteral("Connect once the relays are shown."));
  const QCommandLineOption open(QStringLiteral("open"), QStringLiteral("Open settings or account."), QStringLiteral("WHAT"));
  parser.addOptions({page, prefill, signInAs, connectOption, open});
  parser.process(application);

  const velun::Result<std::shared_ptr<velun::Common>> common = velun::Common::shared();
  if (!common) {
    std::fprintf(stderr, "velun-gui: cannot open the settings at %s: %s\n", velun::Common::databasePath().c_str(),
                 common.error().message().c_str());
    return 4;
  }
  velun::gui::AppSetup setup;
  setup.common = *common;
  setup.dispatcher = velun::DispatcherServiceOptions::fromEnvironment();
  velun::gui::AppController controller(std::move(setup));
  velun::gui::ContentView window(controller);
  velun::gui::StatusBarController tray(controller, window);

  velun::gui::TestHookOptions hook;
  hook.page = parser.value(page);
  hook.prefill = parser.isSet(signInAs) ? parser.value(signInAs) : parser.value(prefill);
  hook.signIn = parser.isSet(signInAs);
  hook.connect = parser.isSet(connectOption);
  hook.open = parser.value(open);
  velun::gui::TestHook testHook(hook, controller, window);

  window.show();
  controller.start();
  // Closing the window quits only when there is no tray to come back from.
  QApplication::setQuitOnLastWindowClosed(!tray.available());
  return QApplication::exec();
}

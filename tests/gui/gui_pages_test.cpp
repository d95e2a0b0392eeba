// The window's pages under the offscreen platform, against the reference dispatcher on
// loopback. velund is not running here: the control socket is a path nobody serves.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app/core/connect_action.hpp"
#include "core/base/log.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/settings_keys.hpp"
#include "gui/account_view.hpp"
#include "gui/content_view.hpp"
#include "gui/setting_view.hpp"
#include "gui/status_bar_controller.hpp"
#include "loopback_dispatcher.hpp"

using namespace velun;
using namespace velun::gui;

namespace {

constexpr int WAIT_MS = 20000;

QStringList buttonTexts(QMessageBox* box) {
  QStringList texts;
  for (QAbstractButton* button : box->buttons()) texts << button->text();
  return texts;
}

}  // namespace

class GuiPages : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::LoopbackDispatcher> dispatcher_;
  std::unique_ptr<AppController> controller_;
  std::unique_ptr<ContentView> window_;

  // A fresh window over the dispatcher's settings, on the given first page.
  void openWindow(app::ViewPage page) {
    window_.reset();
    controller_.reset();
    AppSetup setup;
    setup.common = dispatcher_->commonPtr();
    setup.dispatcher = dispatcher_->clientOptions();
    setup.controlSocket = dispatcher_->dir().file("no-velund.sock");
    controller_ = std::make_unique<AppController>(std::move(setup));
    controller_->selectedViewPage().setPage(page);
    window_ = std::make_unique<ContentView>(*controller_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // As the app's start does, without asking systemd for velund.
    if (page == app::ViewPage::ConnectView) controller_->fetchRelays(false);
  }

  void waitUntilIdle() { QTRY_VERIFY_WITH_TIMEOUT(!controller_->busy(), WAIT_MS); }

 private slots:
  void init() {
    setLogLinesMuted(true);
    log::muteDiagnostics(true);
    dispatcher_ = std::make_unique<testing::LoopbackDispatcher>();
    dispatcher_->put(testing::LoopbackDispatcher::account());
  }

  void cleanup() {
    if (controller_) waitUntilIdle();
    window_.reset();
    controller_.reset();
    dispatcher_.reset();
  }

  void signInLeadsToTheConnectPageWithoutBlockingTheWindow() {
    openWindow(app::ViewPage::VelunLoginView);
    VelunLoginView* login = window_->velunLoginView();
    QCOMPARE(window_->currentPage(), login);
    login->usernameField()->setText(QString::fromUtf8(testing::TEST_USERNAME));  // not ASCII: typed as text
    QTest::keyClicks(login->passwordField()->field(), QString::fromUtf8(testing::TEST_PASSWORD));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    // The click returned at once: the request runs elsewhere and the page says so.
    QVERIFY(controller_->busy());
    QVERIFY(!login->loginButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(window_->currentPage(), static_cast<QWidget*>(window_->connectView()), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(window_->connectView()->exitList()->count(), 2, WAIT_MS);
    QCOMPARE(window_->connectView()->entryList()->count(), 1);
    QCOMPARE(window_->connectView()->exitList()->item(1)->text(), QStringLiteral("Germany"));
    QVERIFY(!login->showLoginFailureAlert());
  }

  void wrongPasswordShowsTheErrorAlert() {
    openWindow(app::ViewPage::VelunLoginView);
    VelunLoginView* login = window_->velunLoginView();
    login->usernameField()->setText(QString::fromUtf8(testing::TEST_USERNAME));  // not ASCII: typed as text
    QTest::keyClicks(login->passwordField()->field(), QStringLiteral("wrong"));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(login->showLoginFailureAlert(), WAIT_MS);
    QMessageBox* alert = login->failureAlert();
    QCOMPARE(alert->windowTitle(), QStringLiteral("Error"));
    QCOMPARE(alert->text(), QStringLiteral("Wrong username/password."));
    QCOMPARE(buttonTexts(alert), QStringList{QStringLiteral("Acknowledge")});
    QCOMPARE(window_->currentPage(), login);
    alert->buttons().first()->click();
    QTRY_VERIFY(!login->showLoginFailureAlert());
  }

  void spacesOnlyUserNameIsRefusedAtOnce() {
    openWindow(app::ViewPage::VelunLoginView);
    VelunLoginView* login = window_->velunLoginView();
    QTest::keyClicks(login->usernameField(), QStringLiteral("   "));
    QTest::keyClicks(login->passwordField()->field(), QStringLiteral("x"));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(login->showLoginFailureAlert(), WAIT_MS);
    QCOMPARE(login->failureAlert()->text(), QStringLiteral("Wrong username/password."));
    QVERIFY(dispatcher_->service().posts().empty());
  }

  void connectButtonLabelFollowsTheState() {
    openWindow(app::ViewPage::ConnectView);
    waitUntilIdle();
    QPushButton* button = window_->connectView()->connectButton();
    QCOMPARE(button->text(), QStringLiteral("Click to connect"));
    controller_->connectionState().applyStatus({3, {{"relay", "127.0.0.1"}, {"protocol", "UDP"}}});
    QCOMPARE(button->text(), QStringLiteral("Click to disconnect"));
    QCOMPARE(*dispatcher_->common().integer(app::STORED_VPN_STATUS_KEY), 3);
    controller_->connectionState().applyStatus({4, {}});
    QCOMPARE(button->text(), QStringLiteral("Click to connect"));
    controller_->connectionState().applyStatus({1, {}});
    QCOMPARE(button->text(), QStringLiteral("Click to connect"));
    QCOMPARE(StatusBarController::stateIcon(3).isNull(), false);
  }

  void aStartThatFailsIsShownAsANotice() {
    dispatcher_->signInAs(testing::TEST_USERNAME, testing::TEST_PASSWORD);
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    // velund is not there: the connect button says why instead of doing nothing.
    QTest::mouseClick(window_->connectView()->connectButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window_->connectView()->noticeAlert() != nullptr, WAIT_MS);
    QCOMPARE(window_->connectView()->noticeAlert()->windowTitle(), QStringLiteral("Notice"));
    QVERIFY(!window_->connectView()->noticeAlert()->text().isEmpty());
    window_->connectView()->noticeAlert()->close();

    // velund started the tunnel and then reported that it failed.
    emit controller_->tunnelRequested(QStringLiteral("start"));
    controller_->connectionState().applyStatus({2, {}});
    controller_->connectionState().applyStatus({1, {{"lastFailure", "the handshake with the entry relay failed"}}});
    QTRY_VERIFY(window_->connectView()->noticeAlert() != nullptr);
    QCOMPARE(window_->connectView()->noticeAlert()->text(), QStringLiteral("the handshake with the entry relay failed"));
  }

  // The tray menu: kept up to date even where no tray host shows it, and its
  // connect entry goes the same way as the window's button.
  void trayMenuFollowsTheStateAndConnects() {
    dispatcher_->signInAs(testing::TEST_USERNAME, testing::TEST_PASSWORD);
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    StatusBarController tray(*controller_, *window_);
    const QList<QAction*> actions = tray.menu()->actions();
    QCOMPARE(actions.size(), 5);  // state, connect, show, separator, quit
    QAction* state = actions[0];
    QVERIFY(!state->isEnabled());

    struct Case {
      int status;
      const char* stateText;
      const char* toggleText;
    };
    for (const Case& c : {Case{1, "Status: disconnected", "Connect"}, Case{2, "Status: connecting", "Disconnect"},
                          Case{3, "Status: connected", "Disconnect"}, Case{4, "Status: reasserting", "Disconnect"},
                          Case{5, "Status: disconnecting", "Disconnect"}, Case{1, "Status: disconnected", "Connect"}}) {
      controller_->connectionState().applyStatus({c.status, {}});
      QCOMPARE(state->text(), QString::fromLatin1(c.stateText));
      QCOMPARE(tray.connectToggle()->text(), QString::fromLatin1(c.toggleText));
    }

    // velund is not there: connecting from the menu says why, like the button.
    tray.connectToggle()->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(window_->connectView()->noticeAlert() != nullptr, WAIT_MS);
    QVERIFY(!window_->connectView()->noticeAlert()->text().isEmpty());
    window_->connectView()->noticeAlert()->close();
  }

  void emptyListsSayNotAvailable() {
    openWindow(app::ViewPage::ConnectView);
    waitUntilIdle();  // the default account gets no relays from this dispatcher
    QCOMPARE(window_->connectView()->entryList()->count(), 1);
    QCOMPARE(window_->connectView()->entryList()->item(0)->text(), QStringLiteral("Not available"));
    QCOMPARE(window_->connectView()->exitList()->item(0)->text(), QStringLiteral("Not available"));
    QCOMPARE(ConnectView::countryName(QStringLiteral("UN")), QStringLiteral("Unknow"));
    QCOMPARE(ConnectView::countryName(QStringLiteral("JP")), QStringLiteral("Japan"));
  }

  void eyeToggleKeepsTheText() {
    SecureInputView input(QStringLiteral("Password"));
    input.show();
    QTest::keyClicks(input.field(), QStringLiteral("s3cret pass"));
    QCOMPARE(input.field()->echoMode(), QLineEdit::Password);
    QCOMPARE(input.symbolName(), QStringLiteral("eye.slash"));
    QTest::mouseClick(input.eyeButton(), Qt::LeftButton);
    QCOMPARE(input.field()->echoMode(), QLineEdit::Normal);
    QCOMPARE(input.symbolName(), QStringLiteral("eye"));
    QCOMPARE(input.text(), QStringLiteral("s3cret pass"));
    QTest::mouseClick(input.eyeButton(), Qt::LeftButton);
    QCOMPARE(input.field()->echoMode(), QLineEdit::Password);
    QCOMPARE(input.text(), QStringLiteral("s3cret pass"));
  }

  void settingsWriteTheirKeysAndImposedChoicesAreDisabled() {
    Common& common = dispatcher_->common();
    {
      SettingView view(common);
      view.obfuscateToggle()->click();
      QCOMPARE(*common.obfuscateVelunPacketHeader(), true);
      QCOMPARE(*common.boolean(settings_key::PERSISTENT_CONNECTION), true);
      view.autoReconnectToggle()->click();
      QCOMPARE(*common.autoReconnect(), true);
      view.protocolChoice()->setCurrentText(QStringLiteral("UDP"));
      QCOMPARE(common.text(app::PROTOCOL_SELECTED_KEY)->value_or(""), std::string("UDP"));
      view.proxyField()->setText(QStringLiteral("0100"));
      emit view.proxyField()->editingFinished();
      QVERIFY(!view.problem()->text().isEmpty());
      QVERIFY(view.proxyField()->text().isEmpty());  // shows what is stored: nothing
    }
    Reply0x02Data reply;
    reply.canUserModifyPersistentConnection = false;
    reply.persistentConnection = false;
    QVERIFY(!common.saveReply(reply));
    SettingView imposed(common);
    QVERIFY(!imposed.obfuscateToggle()->isEnabled());
    QCOMPARE(imposed.obfuscateToggle()->isChecked(), false);
    QVERIFY(imposed.autoReconnectToggle()->isEnabled());
    // velund's own switches need velund; none answers here.
    for (QCheckBox* toggle : {imposed.lockdownToggle(), imposed.allowLocalNetworkToggle(), imposed.autoConnectToggle()}) {
      QVERIFY(!toggle->isEnabled());
      QCOMPARE(toggle->toolTip(), QStringLiteral("velund is not reachable"));
    }
  }

  void accountViewShowsPlanAndExpiry() {
    QVERIFY(!dispatcher_->common().setInteger(settings_key::PLAN, 3));
    AccountView view(dispatcher_->common());
    QCOMPARE(view.planLabel()->text(), QStringLiteral("standard"));
    QCOMPARE(view.expirationLabel()->text(), QString());
  }

  void theStartPageLeadsToEitherSignIn() {
    openWindow(app::ViewPage::BaseLoginView);
    BaseLoginView* base = window_->baseLoginView();
    QCOMPARE(base->signInButton()->text(), QStringLiteral("sign in"));
    QTest::mouseClick(base->paidUserButton(), Qt::LeftButton);
    QCOMPARE(window_->currentPage(), static_cast<QWidget*>(window_->velunLoginView()));
  }
};

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  // Never the machine's own velund.
  qputenv("VELUN_CONTROL_SOCKET", (runtime.path() + QStringLiteral("/no-velund.sock")).toUtf8());
  QApplication application(argc, argv);
  GuiPages pages;
  return QTest::qExec(&pages, argc, argv);
}

#include "gui_pages_test.moc"

// The window's pages under the offscreen platform, against the reference dispatcher on
// loopback. velund is not running here: the control socket is a path nobody serves.
#include <QApplication>
#include <QDBusConnection>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include "app/core/connect_action.hpp"
#include "core/base/log.hpp"
#include "core/records/log_line.hpp"
#include "core/settings/settings_keys.hpp"
#include "gui/account_view.hpp"
#include "app/core/user_messages.hpp"
#include "gui/content_view.hpp"
#include "gui/desktop_notifier.hpp"
#include "gui/single_instance.hpp"
#include "gui/setting_view.hpp"
#include "gui/status_bar_controller.hpp"
#include "loopback_dispatcher.hpp"

using namespace velun;
using namespace velun::gui;

namespace {

constexpr int WAIT_MS = 20000;

// A stand-in for the desktop's notification service on a private session bus.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList summaries;
  QStringList appNames;

 public slots:
  uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString&, const QStringList&,
              const QVariantMap&, int) {
    appNames << appName;
    summaries << summary;
    return static_cast<uint>(summaries.size());
  }
};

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
    // Said under the button: nothing to acknowledge, the user corrects the fields.
    QCOMPARE(login->failureLabel()->text(), QStringLiteral("Wrong username/password."));
    QCOMPARE(window_->currentPage(), login);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    QVERIFY(!login->showLoginFailureAlert());  // cleared while the next attempt runs
    QTRY_VERIFY_WITH_TIMEOUT(login->showLoginFailureAlert(), WAIT_MS);
  }

  void spacesOnlyUserNameIsRefusedAtOnce() {
    openWindow(app::ViewPage::VelunLoginView);
    VelunLoginView* login = window_->velunLoginView();
    QTest::keyClicks(login->usernameField(), QStringLiteral("   "));
    QTest::keyClicks(login->passwordField()->field(), QStringLiteral("x"));
    QTest::mouseClick(login->loginButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(login->showLoginFailureAlert(), WAIT_MS);
    QCOMPARE(login->failureLabel()->text(), QStringLiteral("Wrong username/password."));
    QVERIFY(dispatcher_->service().posts().empty());
  }

  // While velund works on the tunnel the button offers Cancel and the state is in words.
  void connectButtonAndHeadlineFollowTheState() {
    openWindow(app::ViewPage::ConnectView);
    waitUntilIdle();
    ConnectView* view = window_->connectView();
    QPushButton* button = view->connectButton();
    struct Case {
      int status;
      nlohmann::json details;
      const char* headline;
      const char* button;
      bool enabled;
    };
    const Case cases[] = {
        {1, {}, "Disconnected", "Click to connect", true},
        {2, {}, "Connecting…", "Cancel", true},
        {3, {{"since", 1}}, "Connected", "Click to disconnect", true},
        {4, {{"reason", R"(EntryRelayError("no answer from the relays"))"}}, "Reconnecting: no answer from the relays",
         "Cancel", true},
        {5, {}, "Disconnecting…", "Disconnecting…", false},
        {1, {{"blocking", true}}, "Disconnected — internet traffic is blocked until Velun connects", "Click to connect",
         true},
    };
    for (const Case& c : cases) {
      controller_->connectionState().applyStatus({c.status, c.details});
      QCOMPARE(view->headlineLabel()->text(), QString::fromUtf8(c.headline));
      QCOMPARE(button->text(), QString::fromUtf8(c.button));
      QCOMPARE(button->isEnabled(), c.enabled);
    }
    QCOMPARE(*dispatcher_->common().integer(app::STORED_VPN_STATUS_KEY), 1);
    // Cancel while connecting asks velund to stop; velund is not there, and the status line says what to do.
    controller_->connectionState().applyStatus({2, {}});
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(view->messageLine()->text().contains(QStringLiteral("systemctl start velund")), WAIT_MS);
    QCOMPARE(StatusBarController::stateIcon(3).isNull(), false);
  }

  // What the window shows comes from velund: never the status stored by an earlier run,
  // and nothing of a tunnel once velund is gone.
  void withoutTheServiceNothingIsShownAsConnected() {
    QVERIFY(!dispatcher_->common().setInteger(app::STORED_VPN_STATUS_KEY, 3));
    openWindow(app::ViewPage::ConnectView);
    ConnectView* view = window_->connectView();
    QVERIFY(view->headlineLabel()->text() != QStringLiteral("Connected"));
    QCOMPARE(view->connectButton()->text(), QStringLiteral("Click to connect"));
    controller_->followStatus();  // the socket is a path nobody serves
    QTRY_COMPARE_WITH_TIMEOUT(view->headlineLabel()->text(), QStringLiteral("The Velun service is not running"), WAIT_MS);
    QVERIFY(view->failureLabel()->text().contains(QStringLiteral("systemctl start velund")));
    QVERIFY(!view->failureLabel()->isHidden());

    // velund was there and connected, then went away: the figures and the clock go with it.
    const qint64 since = QDateTime::currentSecsSinceEpoch() - 5;
    controller_->connectionState().applyStatus(
        {3, {{"relay", "127.0.0.1"}, {"exitLocation", "US1"}, {"protocol", "UDP"}, {"since", since}, {"ping", 12}}});
    QCOMPARE(view->headlineLabel()->text(), QStringLiteral("Connected"));
    QVERIFY(!view->durationLabel()->text().isEmpty());
    QVERIFY(view->failureLabel()->isHidden());
    controller_->connectionState().markUnreachable(QString::fromUtf8(app::SERVICE_NOT_RUNNING.data()));
    QCOMPARE(view->headlineLabel()->text(), QStringLiteral("The Velun service is not running"));
    QCOMPARE(view->connectButton()->text(), QStringLiteral("Click to connect"));
    QVERIFY(!controller_->connectionState().isConnected());
    QVERIFY(view->durationLabel()->text().isEmpty());
    QVERIFY(view->relayLabel()->text().isEmpty());
    QVERIFY(view->pingLabel()->text().isEmpty());
  }

  // The relay by its name, the exit by its country's name, a ping under a millisecond
  // as such, and whether the traffic is obfuscated.
  void namesNotCodes() {
    dispatcher_->signInAs(testing::TEST_USERNAME, testing::TEST_PASSWORD);
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    ConnectView* view = window_->connectView();
    QCOMPARE(view->entryList()->item(0)->toolTip(), QStringLiteral("127.0.0.1"));
    controller_->connectionState().applyStatus(
        {3, {{"relay", "127.0.0.1"}, {"exitLocation", "DE2"}, {"protocol", "UDP"}, {"ping", 0}, {"obfuscated", true}}});
    QCOMPARE(view->relayLabel()->text(), QStringLiteral("entry-1 (Japan)"));
    QCOMPARE(view->relayLabel()->toolTip(), QStringLiteral("127.0.0.1"));
    QCOMPARE(view->exitLabel()->text(), QStringLiteral("Germany"));
    QCOMPARE(view->exitLabel()->toolTip(), QStringLiteral("DE2"));
    QCOMPARE(view->pingLabel()->text(), QStringLiteral("< 1 ms"));
    QCOMPARE(view->protocolLabel()->text(), QStringLiteral("UDP, traffic obfuscated"));
    controller_->connectionState().applyStatus({3, {{"relay", "10.9.9.9"}, {"ping", 31}, {"protocol", "WSS"}}});
    QCOMPARE(view->relayLabel()->text(), QStringLiteral("10.9.9.9"));  // not in the lists: the address
    QCOMPARE(view->pingLabel()->text(), QStringLiteral("31 ms"));
    QCOMPARE(view->protocolLabel()->text(), QStringLiteral("WSS, not obfuscated"));
  }

  void aStartThatFailsIsSaidInPlainWords() {
    dispatcher_->signInAs(testing::TEST_USERNAME, testing::TEST_PASSWORD);
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    ConnectView* view = window_->connectView();
    // velund is not there: the status line says so and what to do, without a box.
    QTest::mouseClick(view->connectButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(view->messageLine()->text(), QString::fromUtf8(app::SERVICE_NOT_RUNNING.data()), WAIT_MS);
    QVERIFY(QApplication::activeModalWidget() == nullptr);

    // velund started the tunnel and then reported that it failed: its words in the tooltip only.
    const QString raw = QStringLiteral(R"(handshake failed: EntryRelayError("no answer from the relays in time"))");
    emit controller_->tunnelRequested(QStringLiteral("start"));
    controller_->connectionState().applyStatus({2, {}});
    controller_->connectionState().applyStatus({1, {{"lastFailure", raw.toStdString()}}});
    QVERIFY(view->failureLabel()->text().startsWith(QStringLiteral("The relay did not answer in time.")));
    QCOMPARE(view->failureLabel()->toolTip(), raw);
    QVERIFY(!view->messageLine()->text().isEmpty());
  }

  // With WSS_UDP chosen and a relay that offers WSS and UDP (as this one does), the
  // connector handed to velund carries WSS_UDP.
  void wssUdpChoiceReachesTheConnector() {
    dispatcher_->signInAs(testing::TEST_USERNAME, testing::TEST_PASSWORD);
    QVERIFY(!dispatcher_->common().setText(app::PROTOCOL_SELECTED_KEY, "WSS_UDP"));
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    QTest::mouseClick(window_->connectView()->connectButton(), Qt::LeftButton);
    waitUntilIdle();
    QCOMPARE(controller_->connectionInfo().info().entryRelays[0].selectedProtocol, TransferProtocol::WSS_UDP);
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
    for (const Case& c : {Case{1, "Disconnected", "Connect"}, Case{2, "Connecting…", "Cancel"},
                          Case{3, "Connected", "Disconnect"}, Case{4, "Reconnecting…", "Cancel"},
                          Case{5, "Disconnecting…", "Disconnecting…"}, Case{1, "Disconnected", "Connect"}}) {
      controller_->connectionState().applyStatus({c.status, {}});
      QCOMPARE(state->text(), QString::fromUtf8(c.stateText));
      QCOMPARE(tray.connectToggle()->text(), QString::fromUtf8(c.toggleText));
    }
    controller_->connectionState().markUnreachable(QString::fromUtf8(app::SERVICE_NOT_RUNNING.data()));
    QCOMPARE(state->text(), QStringLiteral("The Velun service is not running"));
    QCOMPARE(tray.connectToggle()->text(), QStringLiteral("Connect"));

    // velund is not there: connecting from the menu says why, like the button.
    tray.connectToggle()->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!window_->connectView()->messageLine()->text().isEmpty(), WAIT_MS);
  }

  // A first start signs in as the guest (free plan) and lists the relays at once.
  void theGuestAccountListsTheRelaysAtFirstStart() {
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    QCOMPARE(window_->connectView()->exitList()->count(), 2);
    QCOMPARE(*dispatcher_->common().integer(settings_key::PLAN), 1);
    AccountView account(dispatcher_->common());
    QCOMPARE(account.planLabel()->text(), QStringLiteral("free"));
    QVERIFY(!account.expirationLabel()->text().isEmpty());
    QVERIFY(!account.expirationLabel()->text().startsWith(QStringLiteral("1970")));
  }

  // The account sheet keeps an account only once the dispatcher has accepted it, and
  // the lists are those of the new account at once.
  void theAccountSheetChecksBeforeItKeeps() {
    openWindow(app::ViewPage::ConnectView);
    QTRY_COMPARE_WITH_TIMEOUT(controller_->connectionInfo().entryRelayCount(), 1, WAIT_MS);
    waitUntilIdle();
    VelunLoginSheetView* sheet = window_->connectView()->openLoginSheet();
    sheet->usernameField()->setText(QString::fromUtf8(testing::TEST_USERNAME));
    sheet->passwordField()->setText(QStringLiteral("wrong"));
    sheet->saveButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(sheet->failureLabel()->text(), QStringLiteral("Wrong username/password."), WAIT_MS);
    QVERIFY(sheet->isVisible());
    // Nothing was kept: still the guest, with its plan and relays.
    QCOMPARE(dispatcher_->common().username().value_or(""), std::string(Common::DEFAULT_USERNAME));
    QCOMPARE(*dispatcher_->common().integer(settings_key::PLAN), 1);
    QVERIFY(*dispatcher_->common().loadReply());
    QCOMPARE((*dispatcher_->common().loadReply())->replyCode, ReplyCode::REPLY_CODE_SUCCESS);

    QPointer<VelunLoginSheetView> watched(sheet);
    sheet->passwordField()->setText(QString::fromUtf8(testing::TEST_PASSWORD));
    sheet->saveButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull() || !watched->isVisible(), WAIT_MS);
    waitUntilIdle();
    QCOMPARE(dispatcher_->common().text(settings_key::USERNAME)->value_or(""), std::string(testing::TEST_USERNAME));
    QCOMPARE(dispatcher_->common().text(settings_key::IOS_USER_ID)->value_or(""), std::string(testing::TEST_USERNAME));
    QCOMPARE(*dispatcher_->common().integer(settings_key::PLAN), 2);
    QVERIFY(window_->connectView()->messageLine()->text().startsWith(QStringLiteral("Signed in as")));
  }

  void emptyListsSayNotAvailable() {
    dispatcher_->signInAs(testing::TEST_USERNAME, "wrong");
    openWindow(app::ViewPage::ConnectView);
    waitUntilIdle();  // a refused account gets no relays

    QCOMPARE(window_->connectView()->entryList()->count(), 1);
    QCOMPARE(window_->connectView()->entryList()->item(0)->text(), QStringLiteral("Not available"));
    QCOMPARE(window_->connectView()->exitList()->item(0)->text(), QStringLiteral("Not available"));
    QCOMPARE(ConnectView::countryName(QStringLiteral("UN")), QStringLiteral("Unknow"));
    QCOMPARE(ConnectView::countryName(QStringLiteral("JP")), QStringLiteral("Japan"));
    QCOMPARE(window_->connectView()->messageLine()->text(), QStringLiteral("Wrong username/password."));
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
    // A paid account without a promotion: the dispatcher's 0 is no date, the account's expiry applies.
    Reply0x02Data reply;
    reply.accountExpire = 4'102'444'800'000;  // 2100-01-01 UTC
    reply.promotionExpire = 0;
    reply.token = ClientTokenData{};
    reply.token->accountType = 2;
    QVERIFY(!dispatcher_->common().saveReply(reply));
    AccountView paid(dispatcher_->common());
    const QString shown = paid.expirationLabel()->text();
    QVERIFY2(shown.startsWith(QStringLiteral("2099-12-31")) || shown.startsWith(QStringLiteral("2100-01-01")),
             qPrintable(shown));
  }

  // Connected, disconnected when asked, lost when nobody asked; nothing when turned off.
  void desktopNotificationsSayWhatHappened() {
    openWindow(app::ViewPage::BaseLoginView);
    QList<DesktopNotifier::Notification> sent;
    DesktopNotifier notifier(*controller_, [&sent](const DesktopNotifier::Notification& n) { sent << n; });
    DesktopNotifier::setEnabled(true);
    ConnectionStateModel& state = controller_->connectionState();
    state.applyStatus({2, {}});
    state.applyStatus({3, {}});
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.last().summary, QStringLiteral("Velun connected"));
    state.applyStatus({1, {{"lastFailure", R"(EntryRelayError("no answer from the relays in time"))"}}});
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.last().summary, QStringLiteral("Velun connection lost"));
    QVERIFY(sent.last().body.startsWith(QStringLiteral("The relay did not answer")));
    state.applyStatus({3, {}});
    emit controller_->tunnelRequested(QStringLiteral("stop"));
    state.applyStatus({5, {}});
    state.applyStatus({1, {}});
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.last().summary, QStringLiteral("Velun disconnected"));
    state.applyStatus({3, {}});
    state.markUnreachable(QString::fromUtf8(app::SERVICE_NOT_RUNNING.data()));
    QCOMPARE(sent.size(), 6);
    QCOMPARE(sent.last().summary, QStringLiteral("Velun connection lost"));
    QCOMPARE(sent.last().body, QString::fromUtf8(app::SERVICE_NOT_RUNNING.data()));

    DesktopNotifier::setEnabled(false);
    state.applyStatus({3, {}});
    QCOMPARE(sent.size(), 6);
    SettingView settings(dispatcher_->common());
    QVERIFY(!settings.notificationsToggle()->isChecked());
    settings.notificationsToggle()->click();
    QVERIFY(DesktopNotifier::enabled());
  }

  // The notifications reach the freedesktop notification service over the session bus
  // (ctest runs this under a private bus where dbus-run-session exists).
  void notificationsGoToTheSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) QSKIP("no session bus");
    FakeNotifications service;
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                               QDBusConnection::ExportAllSlots));
    openWindow(app::ViewPage::BaseLoginView);
    DesktopNotifier notifier(*controller_);
    DesktopNotifier::setEnabled(true);
    controller_->connectionState().applyStatus({3, {}});
    QTRY_COMPARE_WITH_TIMEOUT(service.summaries, QStringList{QStringLiteral("Velun connected")}, WAIT_MS);
    QCOMPARE(service.appNames, QStringList{QStringLiteral("Velun")});
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  }

  // A setting changed while the tunnel is up applies at the next connect, and says so.
  void settingsChangedWhileConnectedOfferAReconnect() {
    openWindow(app::ViewPage::BaseLoginView);
    {
      SettingView view(dispatcher_->common(), nullptr, controller_.get());
      view.autoReconnectToggle()->click();
      QVERIFY(view.pendingNote()->isHidden());  // velund has not answered: nothing is up
    }
    controller_->connectionState().applyStatus({3, {}});
    SettingView view(dispatcher_->common(), nullptr, controller_.get());
    view.show();
    view.protocolChoice()->setCurrentText(QStringLiteral("WSS_UDP"));
    QVERIFY(!view.pendingNote()->isHidden());
    QCOMPARE(view.pendingNote()->text(), QStringLiteral("Changes apply at the next connect."));
    QCOMPARE(view.reconnectButton()->text(), QStringLiteral("Reconnect now"));
    QVERIFY(!view.reconnectButton()->isHidden());
  }

  // A second start hands over to the first, which is asked to show its window.
  void aSecondStartRaisesTheFirst() {
    const QString name = QStringLiteral("velun-gui-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    QVERIFY(!first.handOverToRunning());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);
    SingleInstance second(name);
    QVERIFY(second.handOverToRunning());
    QTRY_COMPARE_WITH_TIMEOUT(raised.count(), 1, WAIT_MS);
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
  QStandardPaths::setTestModeEnabled(true);  // the app's own settings stay out of the user's
  QSettings().clear();
  GuiPages pages;
  return QTest::qExec(&pages, argc, argv);
}

#include "gui_pages_test.moc"

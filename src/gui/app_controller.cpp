/*
 * Carries out the window's actions: sign-in, relay fetches, connect, disconnect and reconnect each
 * go through runInBackground on a Qt worker thread, and their outcomes come back to the
 * controller's thread, where models are updated and signals emitted. A pending count and busyText
 * track the work under way, and tunnelWork names the start or stop request in flight. Status from
 * velund arrives through a StatusFollower whose callbacks queue each update onto the state model's
 * thread.
 */
#include "gui/app_controller.hpp"

#include <QFutureWatcher>
#include <thread>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "app/core/connect_action.hpp"
#include "app/core/group_access.hpp"
#include "app/core/reply_code_message.hpp"
#include "app/core/user_messages.hpp"
#include "core/base/log.hpp"

namespace velun::gui {
namespace {

// Why velund cannot be reached, with what to do (the group when that is the cause).
QString unreachableReason(std::error_code error, const std::string& socketPath) {
  // Only permission-denied gets the group advice; any other error gets the message with empty
  // advice.
  const std::string advice = error == std::errc::permission_denied ? app::groupAccessAdvice({}, socketPath) : std::string();
  return QString::fromStdString(app::serviceUnreachableMessage(error, advice));
}

}  // namespace

AppController::AppController(AppSetup setup, QObject* parent)
    : QObject(parent),
      setup_(std::move(setup)),
      client_(std::make_shared<app::PacketTunnelProviderClient>(setup_.common, setup_.controlSocket)),
      page_(new SelectedViewPage(app::initialViewPage(*setup_.common), this)),
      info_(new ConnectionInfoModel(this)),
      state_(new ConnectionStateModel(setup_.common, this)) {
  // The connect page shows the relays of the stored reply, fetching them when none is stored.
  connect(page_, &SelectedViewPage::selectedViewPageChanged, this, [this](app::ViewPage page) {
    if (page == app::ViewPage::ConnectView) fetchRelays(false);
  });
}

void AppController::start() {
  activate();
  followStatus();
  if (page_->page() == app::ViewPage::ConnectView) fetchRelays(false);
}

AppController::~AppController() {
  if (follower_) follower_->stop();
}

template <class Work, class Done>
void AppController::runInBackground(const QString& what, Work work, Done done, bool tunnelWork) {
  using Outcome = std::invoke_result_t<Work>;
  // The count rises before the work starts, so busy() stays true until the matching finishOne;
  // busyText_ shows the newest task even while an older one still runs.
  ++pending_;
  busyText_ = what;
  if (tunnelWork) tunnelWork_ = what;
  emit busyChanged();
  auto* watcher = new QFutureWatcher<Outcome>(this);
  connect(watcher, &QFutureWatcher<Outcome>::finished, this,
          [this, watcher, tunnelWork, done = std::move(done)]() mutable {
    // finishOne runs before done, so the busy state already counts this task as finished when done
    // emits its signals.
    Outcome outcome = watcher->result();
    watcher->deleteLater();
    finishOne(tunnelWork);
    done(std::move(outcome));
  });
  // The work runs on the global thread pool; every work lambda here captures copies and shared
  // pointers, never this, and only done touches the controller.
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}

void AppController::finishOne(bool tunnelWork) {
  // Any tunnel task that finishes clears tunnelWork_, even when another tunnel task started after
  // it.
  if (tunnelWork) tunnelWork_.clear();
  // The guard keeps the count at zero or above; busyText_ is cleared only when nothing is pending.
  if (pending_ > 0) --pending_;
  if (pending_ == 0) busyText_.clear();
  emit busyChanged();
}

void AppController::activate() {
  runInBackground(
      tr("Starting the Velun service…"), [client = client_] { return client->activate(); },
      [this](std::error_code error) {
        // Success changes nothing here; the status itself comes from the follower.
        if (error) state_->markUnreachable(unreachableReason(error, setup_.controlSocket));
      });
}

void AppController::followStatus() {
  // A second call does nothing, so a controller has at most one follower.
  if (follower_) return;
  QPointer<ConnectionStateModel> state(state_);
  follower_ = std::make_unique<app::StatusFollower>(
      setup_.controlSocket,
      [state](const app::VpnStatusView& status) {
        // The callback may run on another thread, so the update is queued to the model's thread
        // and dropped if the model no longer exists by then.
        QMetaObject::invokeMethod(
            state.data(), [state, status] { if (state) state->applyStatus(status); }, Qt::QueuedConnection);
      },
      [state, socket = setup_.controlSocket](std::error_code error) {
        // The text is built on the caller's thread; only the finished string crosses to the model.
        const QString reason = unreachableReason(error, socket);
        QMetaObject::invokeMethod(
            state.data(), [state, reason] { if (state) state->markUnreachable(reason); }, Qt::QueuedConnection);
      });
  follower_->start();
}

void AppController::signIn(const QString& username, const QString& password) {
  runInBackground(
      tr("Signing in…"),
      [common = setup_.common, options = setup_.dispatcher, wait = setup_.dispatcherWait, user = username.toStdString(),
       pass = password.toStdString()] { return app::signIn(common, options, user, pass, wait); },
      [this](app::SignInOutcome outcome) {
        if (outcome.nextPage) {
          // The reply of this sign-in holds the new lists; show them even when the
          // connect page is already the one shown.
          if (page_->page() == *outcome.nextPage) fetchRelays(false);
          page_->setPage(*outcome.nextPage);
        }
        emit signInFinished(outcome);
      });
}

void AppController::checkAccount(const QString& username, const QString& password) {
  runInBackground(
      tr("Checking the account…"),
      [common = setup_.common, options = setup_.dispatcher, wait = setup_.dispatcherWait, user = username.toStdString(),
       pass = password.toStdString()] { return app::checkAndSaveAccount(common, options, user, pass, wait); },
      [this, username](app::SignInOutcome outcome) {
        if (outcome.nextPage) {
          fetchRelays(false);
          emit information(tr("Signed in as %1.").arg(username));
        }
        emit accountChecked(outcome);
      });
}

void AppController::platformSignIn() {
  // Runs on the window's thread, without runInBackground; when nothing is returned, the page stays
  // as it is.
  if (const std::optional<app::ViewPage> next = app::completePlatformSignIn(*setup_.common, *setup_.signInProvider)) {
    page_->setPage(*next);
  }
}

void AppController::fetchRelays(bool refresh) {
  runInBackground(
      tr("Fetching the relays…"),
      [common = setup_.common, options = setup_.dispatcher, wait = setup_.dispatcherWait, refresh] {
        return app::fetchRelays(common, options, refresh, wait);
      },
      [this, refresh](app::RelayFetchOutcome outcome) {
        // A fetch without info keeps the relays already published; relaysFetched is emitted either
        // way.
        if (outcome.info) info_->publish(std::move(*outcome.info));
        emit relaysFetched();
        if (refresh) emit relaysRefreshed(outcome.replyCode);
        // What a refresh brought is said in the status line; only a failure is a notice.
        const QString text = QString::fromUtf8(app::replyCodeMessage(outcome.replyCode).data());
        // A successful refresh emits information. A failure whose request was sent emits notice. A
        // failure with no request sent, or a success that was not a refresh, emits neither.
        if (refresh && outcome.replyCode == ReplyCode::REPLY_CODE_SUCCESS) emit information(text);
        if (outcome.requestSent && outcome.replyCode != ReplyCode::REPLY_CODE_SUCCESS) emit notice(text);
      });
}

void AppController::connectAction(int entryIndex, int exitIndex) {
  struct Outcome {
    app::ConnectionInfo info;
    Result<std::string> action = std::string();
    std::string refusal;
    std::string transportNotice;
  };
  // A negative index means no relay was chosen; the call returns before any work starts or busy
  // state changes.
  if (entryIndex < 0 || exitIndex < 0) {
    emit notice(tr("Choose an entry relay and an exit relay first."));
    return;
  }
  runInBackground(
      state_->isConnected() || !state_->isStable() ? tr("Disconnecting…") : tr("Connecting…"),
      [common = setup_.common, client = client_, info = info_->info(), entry = static_cast<std::size_t>(entryIndex),
       exit = static_cast<std::size_t>(exitIndex)]() mutable {
        Outcome outcome;
        outcome.action = app::connectAction(*common, info, entry, exit, *client, &outcome.transportNotice);
        outcome.info = std::move(info);
        // The refusal is read on the worker right after the failed call, so the notice can include
        // velund's reply.
        if (!outcome.action) outcome.refusal = client->lastRefusal();
        return outcome;
      },
      [this](Outcome outcome) {
        info_->publish(std::move(outcome.info));
        if (outcome.action) {
          if (!outcome.transportNotice.empty()) emit information(QString::fromStdString(outcome.transportNotice));
          emit tunnelRequested(QString::fromStdString(*outcome.action));
          return;
        }
        emit notice(QString::fromStdString(app::plainError(outcome.action.error(), outcome.refusal)));
      },
      true);
}

void AppController::disconnect() {
  runInBackground(
      tr("Disconnecting…"), [client = client_] { return client->stop(); },
      [this](std::error_code error) {
        if (error) {
          // A failed stop emits only a notice; tunnelRequested("stop") follows only success.
          emit notice(QString::fromStdString(app::plainError(error, client_->lastRefusal())));
          return;
        }
        emit tunnelRequested(QStringLiteral("stop"));
      },
      true);
}

void AppController::reconnect() {
  struct Outcome {
    app::ConnectionInfo info;
    Result<std::string> action = std::string();
    std::string refusal;
  };
  runInBackground(
      tr("Reconnecting…"),
      [common = setup_.common, client = client_, info = info_->info()]() mutable {
        Outcome outcome;
        // velund replaces the running tunnel in one step: its kill switch stays up between.
        const app::RelayChoice choice = app::storedRelayChoice(*common, info);
        outcome.action = app::connectAction(*common, info, choice.entryIndex, choice.exitIndex, *client, nullptr,
                                            app::ConnectMode::replace);
        if (!outcome.action) outcome.refusal = client->lastRefusal();
        outcome.info = std::move(info);
        return outcome;
      },
      [this](Outcome outcome) {
        // An info without entry relays is not published, so the relays shown stay in place.
        if (!outcome.info.entryRelays.empty()) info_->publish(std::move(outcome.info));
        if (!outcome.action) {
          emit notice(QString::fromStdString(app::plainError(outcome.action.error(), outcome.refusal)));
          return;
        }
        emit tunnelRequested(QString::fromStdString(*outcome.action));
      },
      true);
}

}  // namespace velun::gui

#include "gui/app_controller.hpp"

#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "app/core/connect_action.hpp"
#include "app/core/group_access.hpp"
#include "app/core/reply_code_message.hpp"
#include "core/base/log.hpp"

namespace velun::gui {
namespace {

// The reason velund cannot be reached, with what to do when the group is the cause.
QString unreachableReason(const QString& prefix, std::error_code error, const std::string& socketPath) {
  QString reason = prefix.arg(QString::fromStdString(error.message()));
  const std::string advice = error == std::errc::permission_denied ? app::groupAccessAdvice({}, socketPath) : std::string();
  if (!advice.empty()) {
    QString sentence = QString::fromStdString(advice);
    sentence[0] = sentence[0].toUpper();
    reason += QStringLiteral(". ") + sentence + QLatin1Char('.');
  }
  return reason;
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
void AppController::runInBackground(const QString& what, Work work, Done done) {
  using Outcome = std::invoke_result_t<Work>;
  ++pending_;
  busyText_ = what;
  emit busyChanged();
  auto* watcher = new QFutureWatcher<Outcome>(this);
  connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, done = std::move(done)]() mutable {
    Outcome outcome = watcher->result();
    watcher->deleteLater();
    finishOne();
    done(std::move(outcome));
  });
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}

void AppController::finishOne() {
  if (pending_ > 0) --pending_;
  if (pending_ == 0) busyText_.clear();
  emit busyChanged();
}

void AppController::activate() {
  runInBackground(
      tr("Starting the Velun service…"), [client = client_] { return client->activate(); },
      [this](std::error_code error) {
        if (error) state_->markUnreachable(unreachableReason(tr("The Velun service is not running: %1"), error, setup_.controlSocket));
      });
}

void AppController::followStatus() {
  if (follower_) return;
  QPointer<ConnectionStateModel> state(state_);
  follower_ = std::make_unique<app::StatusFollower>(
      setup_.controlSocket,
      [state](const app::VpnStatusView& status) {
        QMetaObject::invokeMethod(
            state.data(), [state, status] { if (state) state->applyStatus(status); }, Qt::QueuedConnection);
      },
      [state, socket = setup_.controlSocket](std::error_code error) {
        const QString reason = unreachableReason(QObject::tr("The Velun service is not reachable: %1"), error, socket);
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
        if (outcome.nextPage) page_->setPage(*outcome.nextPage);
        emit signInFinished(outcome);
      });
}

void AppController::platformSignIn() {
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
        if (outcome.info) info_->publish(std::move(*outcome.info));
        emit relaysFetched();
        if (refresh) emit relaysRefreshed(outcome.replyCode);
      });
}

void AppController::connectAction(int entryIndex, int exitIndex) {
  struct Outcome {
    app::ConnectionInfo info;
    Result<std::string> action = std::string();
    std::string refusal;
  };
  if (entryIndex < 0 || exitIndex < 0) {
    emit notice(tr("Choose an entry relay and an exit relay first."));
    return;
  }
  runInBackground(
      state_->isConnected() || !state_->isStable() ? tr("Disconnecting…") : tr("Connecting…"),
      [common = setup_.common, client = client_, info = info_->info(), entry = static_cast<std::size_t>(entryIndex),
       exit = static_cast<std::size_t>(exitIndex)]() mutable {
        Outcome outcome;
        outcome.action = app::connectAction(*common, info, entry, exit, *client);
        outcome.info = std::move(info);
        if (!outcome.action) outcome.refusal = client->lastRefusal();
        return outcome;
      },
      [this](Outcome outcome) {
        info_->publish(std::move(outcome.info));
        if (outcome.action) {
          emit tunnelRequested(QString::fromStdString(*outcome.action));
          return;
        }
        QString message = QString::fromStdString(outcome.action.error().message());
        if (!outcome.refusal.empty()) message = QString::fromStdString(outcome.refusal);
        emit notice(message);
      });
}

void AppController::disconnect() {
  runInBackground(
      tr("Disconnecting…"), [client = client_] { return client->stop(); },
      [this](std::error_code error) {
        if (error) {
          const std::string refusal = client_->lastRefusal();
          emit notice(QString::fromStdString(refusal.empty() ? error.message() : refusal));
        }
      });
}

}  // namespace velun::gui

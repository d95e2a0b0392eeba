#pragma once
// The window's actions over the app core. Everything that waits (the dispatcher's up
// to 10 seconds, velund's control socket) runs on a worker thread; results come back
// to the window's thread as signals, and `busy` says that something is under way.
#include <QObject>
#include <QString>
#include <memory>

#include "app/core/packet_tunnel_provider_client.hpp"
#include "app/core/relay_fetch.hpp"
#include "app/core/sign_in.hpp"
#include "app/core/sign_in_provider.hpp"
#include "app/core/status_follower.hpp"
#include "core/dispatcher/dispatcher_service_options.hpp"
#include "gui/connection_info_model.hpp"
#include "gui/connection_state_model.hpp"
#include "gui/selected_view_page.hpp"

namespace velun::gui {

struct AppSetup {
  std::shared_ptr<Common> common;
  DispatcherServiceOptions dispatcher;
  std::string controlSocket = app::PacketTunnelProviderClient::socketPathFromEnvironment();
  std::chrono::milliseconds dispatcherWait{std::chrono::seconds(10)};
  std::shared_ptr<app::SignInProvider> signInProvider = app::defaultSignInProvider();
};

class AppController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)

 public:
  explicit AppController(AppSetup setup, QObject* parent = nullptr);
  ~AppController() override;

  SelectedViewPage& selectedViewPage() { return *page_; }
  ConnectionInfoModel& connectionInfo() { return *info_; }
  ConnectionStateModel& connectionState() { return *state_; }
  Common& common() { return *setup_.common; }
  bool busy() const { return pending_ > 0; }
  QString busyText() const { return busyText_; }
  // "Connecting…", "Disconnecting…" or "Reconnecting…" while velund is being asked to
  // start or stop the tunnel; empty otherwise.
  QString tunnelWork() const { return tunnelWork_; }

  // activate(), followStatus(), and the relays when the first page is the connect page.
  void start();
  // Makes sure velund answers (starting its unit when it does not) and follows its status.
  void activate();
  void followStatus();

 public slots:
  void signIn(const QString& username, const QString& password);
  // The account sheet: keeps the account only when the dispatcher accepts it.
  void checkAccount(const QString& username, const QString& password);
  void platformSignIn();
  void fetchRelays(bool refresh);
  // Connects when the tunnel is down, disconnects when it is up or on its way.
  void connectAction(int entryIndex, int exitIndex);
  void disconnect();
  // Stops the tunnel and starts it again with the last choice of relays, so that
  // changed settings take effect.
  void reconnect();

 signals:
  void busyChanged();
  void signInFinished(const velun::app::SignInOutcome& outcome);
  void accountChecked(const velun::app::SignInOutcome& outcome);
  // Only after a refresh that the user asked for: the result to show.
  void relaysRefreshed(velun::ReplyCode code);
  void relaysFetched();
  // Something went wrong: what happened and what to do, for the status line.
  void notice(const QString& message);
  // Something worth knowing that is not a failure (a success, a changed transport).
  void information(const QString& message);
  // What velund was asked: "start" or "stop".
  void tunnelRequested(const QString& action);

 private:
  template <class Work, class Done>
  void runInBackground(const QString& what, Work work, Done done, bool tunnelWork = false);
  void finishOne(bool tunnelWork);

  AppSetup setup_;
  std::shared_ptr<app::PacketTunnelProviderClient> client_;
  SelectedViewPage* page_;
  ConnectionInfoModel* info_;
  ConnectionStateModel* state_;
  std::unique_ptr<app::StatusFollower> follower_;
  int pending_ = 0;
  QString busyText_;
  QString tunnelWork_;
};

}  // namespace velun::gui

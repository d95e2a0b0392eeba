#pragma once
// ConnectionState for the window: the mapped status and what velund reports about the
// running tunnel. Updated on the window's thread only.
#include <QObject>
#include <QString>
#include <memory>

#include "app/core/connection_state.hpp"
#include "app/core/packet_tunnel_provider_client.hpp"

namespace velun::gui {

class ConnectionStateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY changed)
  Q_PROPERTY(bool isStable READ isStable NOTIFY changed)
  Q_PROPERTY(int statusCode READ statusCode NOTIFY changed)
  Q_PROPERTY(QString relay READ relay NOTIFY changed)
  Q_PROPERTY(QString exitLocation READ exitLocation NOTIFY changed)
  Q_PROPERTY(QString protocol READ protocol NOTIFY changed)
  Q_PROPERTY(qint64 bytesIn READ bytesIn NOTIFY changed)
  Q_PROPERTY(qint64 bytesOut READ bytesOut NOTIFY changed)
  Q_PROPERTY(qint64 ping READ ping NOTIFY changed)
  Q_PROPERTY(qint64 since READ since NOTIFY changed)
  Q_PROPERTY(QString lastFailure READ lastFailure NOTIFY changed)
  Q_PROPERTY(bool daemonReachable READ daemonReachable NOTIFY changed)

 public:
  // Starts from the stored status, so the window shows the last known state at once.
  explicit ConnectionStateModel(std::shared_ptr<Common> common, QObject* parent = nullptr);

  bool isConnected() const { return state_.isConnected; }
  bool isStable() const { return state_.isStable; }
  int statusCode() const { return state_.statusCode; }
  QString relay() const { return relay_; }
  QString exitLocation() const { return exitLocation_; }
  QString protocol() const { return protocol_; }
  qint64 bytesIn() const { return bytesIn_; }
  qint64 bytesOut() const { return bytesOut_; }
  qint64 ping() const { return ping_; }
  qint64 since() const { return since_; }
  QString lastFailure() const { return lastFailure_; }
  bool daemonReachable() const { return daemonReachable_; }

  // "connected", "disconnected", ...
  static QString statusName(int statusCode);

 public slots:
  void applyStatus(const velun::app::VpnStatusView& status);
  void markUnreachable(const QString& reason);

 signals:
  void changed();
  // The raw status changed (not only the figures).
  void statusCodeChanged(int statusCode);

 private:
  std::shared_ptr<Common> common_;
  app::ConnectionState state_;
  QString relay_, exitLocation_, protocol_, lastFailure_;
  qint64 bytesIn_ = 0, bytesOut_ = 0, ping_ = 0, since_ = 0;
  bool daemonReachable_ = true;
};

}  // namespace velun::gui

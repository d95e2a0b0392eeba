#pragma once
// ConnectionState for the window: what velund says about the tunnel, and nothing else.
// Until velund has answered the state is unknown, and when it cannot be reached the
// window says so instead of showing what was true before. Updated on the window's
// thread only.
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
  Q_PROPERTY(QString headline READ headline NOTIFY changed)

 public:
  enum class Service { checking, reachable, unreachable };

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
  // velund's own words for the last failure ("" when none).
  QString lastFailure() const { return lastFailure_; }
  // Whether velund reported that the tunnel's headers are masked; none when it did not say.
  std::optional<bool> obfuscated() const { return obfuscated_; }
  Service service() const { return service_; }
  bool daemonReachable() const { return service_ == Service::reachable; }
  // Why velund cannot be reached, with what to do; empty while it can.
  QString serviceProblem() const { return serviceProblem_; }
  // The state in words: "Connected", "Reconnecting: …", "The Velun service is not running".
  QString headline() const;

  // "connected", "disconnected", ...
  static QString statusName(int statusCode);

 public slots:
  void applyStatus(const velun::app::VpnStatusView& status);
  void markUnreachable(const QString& reason);

 signals:
  void changed();
  // The raw status changed (not only the figures), or velund was lost or found.
  void statusCodeChanged(int statusCode);

 private:
  void clearFigures();

  std::shared_ptr<Common> common_;
  app::ConnectionState state_;
  nlohmann::json details_ = nlohmann::json::object();
  QString relay_, exitLocation_, protocol_, lastFailure_, serviceProblem_;
  qint64 bytesIn_ = 0, bytesOut_ = 0, ping_ = 0, since_ = 0;
  std::optional<bool> obfuscated_;
  Service service_ = Service::checking;
};

}  // namespace velun::gui

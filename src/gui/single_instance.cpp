/*
 * Decides at start-up whether another instance owns the per-user socket. handOverToRunning either
 * writes "show" to the running instance, or removes a stale socket and listens. After that, any
 * client whose data contains "show" makes this instance emit activationRequested.
 */
#include "gui/single_instance.hpp"

#include <unistd.h>

#include <QLocalSocket>

namespace velun::gui {
namespace {

constexpr int HANDOVER_WAIT_MS = 1000;
const QByteArray SHOW = QByteArrayLiteral("show\n");

}  // namespace

QString SingleInstance::defaultName() {
  // WAYLAND_DISPLAY wins over DISPLAY, and slashes become underscores because the display goes
  // into a socket name. For example, uid 1000 on ":0" gives "velun-gui-1000-:0", and with no
  // display the name is "velun-gui-1000".
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY", qEnvironmentVariable("DISPLAY"));
  display.replace(QLatin1Char('/'), QLatin1Char('_'));
  return QStringLiteral("velun-gui-%1%2").arg(::getuid()).arg(display.isEmpty() ? QString() : QLatin1Char('-') + display);
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::handOverToRunning() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (socket.waitForConnected(HANDOVER_WAIT_MS)) {
    socket.write(SHOW);
    socket.waitForBytesWritten(HANDOVER_WAIT_MS);
    socket.disconnectFromServer();
    return true;
  }
  // Nobody answers: a socket file left by a crashed instance is stale.
  QLocalServer::removeServer(name_);
  server_ = new QLocalServer(this);
  // UserAccessOption limits the socket to the user running this instance.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) return false;  // the window still opens; only the hand-over is lost
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        // Matches "show" without the newline, so a client that omits it still works. Each client
        // is disconnected after its first read either way.
        if (client->readAll().contains(SHOW.trimmed())) emit activationRequested();
        client->disconnectFromServer();
      });
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
  });
  return false;
}

}  // namespace velun::gui

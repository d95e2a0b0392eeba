#pragma once
// One velun-gui per user and display: the first start listens on a local socket; a
// later start hands over to it (the first window comes to the front) and ends, so
// there is never a second window or a second tray icon.
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace velun::gui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket's name for this user (and display, where there is one).
  static QString defaultName();

  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);

  // True when another instance answered and was asked to come to the front: this
  // one should end. Otherwise this one listens and becomes the first.
  bool handOverToRunning();

 signals:
  // A later start asked this instance to show its window.
  void activationRequested();

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace velun::gui

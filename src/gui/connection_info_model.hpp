#pragma once
// ConnectionInfo for the window: the relays, the locations and the token of the last
// reply that carried them, and the positions chosen on the connect page.
#include <QObject>

#include "app/core/connection_info.hpp"

namespace velun::gui {

class ConnectionInfoModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int entryRelayCount READ entryRelayCount NOTIFY changed)
  Q_PROPERTY(int exitRelayCount READ exitRelayCount NOTIFY changed)
  Q_PROPERTY(bool hasClientToken READ hasClientToken NOTIFY changed)

 public:
  using QObject::QObject;

  const app::ConnectionInfo& info() const { return info_; }
  int entryRelayCount() const { return static_cast<int>(info_.entryRelays.size()); }
  int exitRelayCount() const { return static_cast<int>(info_.exitRelays.size()); }
  bool hasClientToken() const { return info_.clientToken.has_value(); }

  // Replaces the lists and the token together.
  void publish(app::ConnectionInfo info) {
    info_ = std::move(info);
    emit changed();
  }

 signals:
  void changed();

 private:
  app::ConnectionInfo info_;
};

}  // namespace velun::gui

#pragma once
// The control API on a Unix socket: newline-delimited JSON requests, a handler
// table with the access each handler needs, and the peer's credentials checked
// per request. Each client is served on its own: a request must arrive within
// a deadline and within kMaxRequestSize, replies and events are queued per
// client with a bound, and a client that does not read its replies is dropped.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/control_protocol.hpp"
#include "daemon/peer_credentials.hpp"
#include "daemon/vpn_manager.hpp"

namespace velun::daemon {

struct ControlServerOptions {
  std::string socketPath = "/run/velun/velund.sock";
  mode_t socketMode = 0660;
  std::optional<gid_t> controlGroup;  // owner group of the socket, and who may act
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds writeTimeout{5000};
  // Clients of users other than root, all together and per user; root has room of its
  // own (maxClientsPerUser), so that nobody can lock root out by holding connections.
  std::size_t maxClients = 64;
  std::size_t maxClientsPerUser = 16;
  std::size_t maxQueuedBytes = 1 << 20;
};

class ControlServer {
 public:
  ControlServer(boost::asio::any_io_executor executor, VpnManager& manager, ControlServerOptions options);
  ~ControlServer();

  // Binds the socket (replacing a stale one, refusing when another daemon answers on it).
  std::error_code listen();
  void close();
  std::size_t clientCount() const { return clients_.size(); }

  class Client;

 private:
  using Handler = void (ControlServer::*)(const std::shared_ptr<Client>&, const ControlRequest&);
  struct Route {
    Access required;
    Handler handler;
  };

  void accept();
  void dispatch(const std::shared_ptr<Client>& client, std::string_view line);
  void forget(Client* client);
  bool hasRoomFor(uid_t uid) const;

  void handleGetConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleSaveConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleRemoveConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleStart(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleStop(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleStatus(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleSubscribe(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleAppMessage(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleGetSettings(const std::shared_ptr<Client>& client, const ControlRequest& request);
  void handleSetSettings(const std::shared_ptr<Client>& client, const ControlRequest& request);

  boost::asio::any_io_executor executor_;
  VpnManager& manager_;
  ControlServerOptions options_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::map<std::string, Route, std::less<>> routes_;
  std::set<std::shared_ptr<Client>> clients_;
};

}  // namespace velun::daemon

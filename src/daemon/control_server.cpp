/*
 * Serves the control API on a Unix socket with Boost.Asio. listen prepares the socket file and
 * starts an accept loop. Each accepted peer becomes a shared Client whose coroutine reads requests
 * ending in a newline and passes each one to dispatch. dispatch parses the line, looks up the
 * route, checks the client's access level and calls the handler. Handlers act on the VpnManager
 * and answer through Client::send, which queues lines and writes them one at a time. clients_
 * holds each client until its close removes it through forget; timers drop clients that send no
 * request in time or stop reading their replies.
 */
#include "daemon/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
// <utility> first: boost/asio/awaitable.hpp uses std::exchange without it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "core/base/spawn_policy.hpp"
#include "core/crypto/base64.hpp"
#include "daemon/log.hpp"
#include "platform/linux/atomic_file.hpp"

namespace velun::daemon {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// For a client about to be dropped: one small line, only if nothing else is
// being written, never waiting.
void sendNow(Socket& socket, const std::string& line) {
  ::send(socket.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// For example, a disk error from saving becomes code internalError with the message "internal
// error: " followed by the system's text.
std::string errorFor(const nlohmann::json& id, std::error_code error) {
  if (error.category() == make_error_code(ControlErrc::badRequest).category()) return errorLine(id, error);
  return errorLine(id, ControlErrc::internalError, error.message());
}

}  // namespace

class ControlServer::Client : public std::enable_shared_from_this<Client> {
 public:
  // The access level and uid are fixed when the connection is accepted and never change.
  Client(Socket socket, Access peerAccess, uid_t peerUid, ControlServer& server)
      : access(peerAccess),
        uid(peerUid),
        socket_(std::move(socket)),
        server_(server),
        readTimer_(socket_.get_executor()),
        writeTimer_(socket_.get_executor()) {}

  // The coroutine holds a strong reference, which keeps the client alive while it reads. The
  // handler given to FailurePolicy holds only a weak reference and closes the client if it still
  // exists.
  void start() {
    asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->readLoop(); },
                   FailurePolicy("a control connection", [weak = weak_from_this()](const std::string&) {
                     if (const auto client = weak.lock()) client->close();
                   }));
  }

  void send(std::string line) {
    // Lines sent after close, or after closeAfterFlush, are dropped without notice.
    if (closed_ || closing_) return;
    // The limit counts every queued byte not yet fully written, including the line being written.
    // Going over it closes the client instead of letting the queue grow.
    if (queuedBytes_ + line.size() > server_.options_.maxQueuedBytes) {
      logLine("dropping a control client that does not read its replies");
      close();
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    // A write starts only when none is in flight; writeNext then works through the queue on its
    // own.
    if (!writing_) writeNext();
  }

  // Sends what is queued, then hangs up.
  void closeAfterFlush() {
    closing_ = true;
    // When nothing is queued or being written, the client closes now; otherwise writeNext closes
    // it once the queue empties.
    if (!writing_ && queue_.empty()) close();
  }

  // Calling close more than once is harmless. Cancelling both timers makes their handlers see an
  // error, and shutting the socket ends the pending read and write with errors. The status
  // subscription is dropped and the server forgets the client.
  void close() {
    if (closed_) return;
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (subscription != 0) server_.manager_.unsubscribe(subscription);
    subscription = 0;
    // After forget the server holds no reference; the client lives on only while a coroutine or a
    // pending handler still holds one.
    server_.forget(this);
  }

  bool closed() const { return closed_; }

  const Access access;
  const uid_t uid;
  int subscription = 0;

 private:
  asio::awaitable<void> readLoop() {
    auto self = shared_from_this();
    std::string buffer;
    while (!closed_) {
      // Subscribers may stay silent; everyone else owes the next request in time.
      auto pending = std::make_shared<bool>(true);
      if (subscription == 0) {
        readTimer_.expires_after(server_.options_.requestTimeout);
        readTimer_.async_wait([self, pending](const boost::system::error_code& error) {
          if (!error && *pending) self->timedOut();
        });
      }
      boost::system::error_code error;
      // The buffer may grow to kMaxRequestSize + 1 bytes; a longer line with no newline ends the
      // read with not_found.
      const std::size_t length =
          co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer, kMaxRequestSize + 1), '\n',
                                          asio::redirect_error(asio::use_awaitable, error));
      *pending = false;
      readTimer_.cancel();
      // close may have run during the wait, through a timeout or a failed write, so nothing more
      // is done.
      if (closed_) co_return;
      if (error == asio::error::not_found) {
        send(errorLine(nullptr, ControlErrc::requestTooLarge));
        closeAfterFlush();
        co_return;
      }
      if (error) {
        close();
        co_return;
      }
      // length counts up to and including the newline. Bytes read after it stay in buffer for the
      // next round, so requests sent together are served in order.
      std::string line = buffer.substr(0, length - 1);
      buffer.erase(0, length);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // CRLF endings are accepted, and blank lines are skipped, which starts a fresh request
      // timeout.
      if (line.empty()) continue;
      server_.dispatch(self, line);
    }
  }

  // The timeout error goes out only when nothing is queued or being written, so it cannot land in
  // the middle of another line; the client is then closed at once.
  void timedOut() {
    if (closed_) return;
    if (!writing_ && queue_.empty()) sendNow(socket_, errorLine(nullptr, ControlErrc::requestTimeout));
    close();
  }

  // Each write arms writeTimer_ with writeTimeout. Its completion removes the finished line,
  // lowers queuedBytes_ and goes on to the next line. When the queue is empty and closeAfterFlush
  // was called, the client closes.
  void writeNext() {
    if (closed_) return;
    if (queue_.empty()) {
      writing_ = false;
      if (closing_) close();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    auto pending = std::make_shared<bool>(true);
    writeTimer_.expires_after(server_.options_.writeTimeout);
    writeTimer_.async_wait([self, pending](const boost::system::error_code& error) {
      if (!error && *pending) {
        logLine("dropping a control client that stopped reading");
        self->close();
      }
    });
    // Adding lines to the back of a std::deque keeps references to existing elements valid, so
    // send may queue more lines while queue_.front() is being written.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self, pending](const boost::system::error_code& error, std::size_t) {
                        *pending = false;
                        if (self->closed_) return;
                        self->writeTimer_.cancel();
                        if (error) {
                          self->close();
                          return;
                        }
                        self->queuedBytes_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        self->writeNext();
                      });
  }

  Socket socket_;
  ControlServer& server_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  std::deque<std::string> queue_;
  // The total size of the lines in queue_, which is what maxQueuedBytes is checked against.
  std::size_t queuedBytes_ = 0;
  // writing_ is true while an async_write is outstanding; closing_ marks a close that waits for
  // the queue to drain; closed_ is set once and never cleared.
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

ControlServer::ControlServer(asio::any_io_executor executor, VpnManager& manager, ControlServerOptions options)
    : executor_(executor), manager_(manager), options_(std::move(options)), acceptor_(executor) {
  // Each route pairs a method with the lowest access level that may call it and the handler to
  // run. Reading methods need monitor; methods that change anything need control.
  routes_ = {
      {"getConfiguration", {Access::control, &ControlServer::handleGetConfiguration}},
      {"saveConfiguration", {Access::control, &ControlServer::handleSaveConfiguration}},
      {"removeConfiguration", {Access::control, &ControlServer::handleRemoveConfiguration}},
      {"start", {Access::control, &ControlServer::handleStart}},
      {"stop", {Access::control, &ControlServer::handleStop}},
      {"status", {Access::monitor, &ControlServer::handleStatus}},
      {"subscribe", {Access::monitor, &ControlServer::handleSubscribe}},
      {"appMessage", {Access::control, &ControlServer::handleAppMessage}},
      {"getSettings", {Access::monitor, &ControlServer::handleGetSettings}},
      {"setSettings", {Access::control, &ControlServer::handleSetSettings}},
  };
}

// The destructor closes the listener and every client, so no client keeps a reference to a server
// that no longer exists.
ControlServer::~ControlServer() { close(); }

std::error_code ControlServer::listen() {
  const auto& path = options_.socketPath;
  const auto slash = path.find_last_of('/');
  // slash > 0 skips a path directly under /, since that parent directory needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto error = platform::ensureDirectory(path.substr(0, slash), 0755)) return error;
  }
  struct stat info{};
  // An existing socket file is probed: if a daemon accepts the connection, the address is in use;
  // if not, the stale file is unlinked. Anything at the path that is not a socket is left alone
  // and reported as file_exists.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return std::make_error_code(std::errc::file_exists);
    Socket probe(executor_);
    boost::system::error_code error;
    probe.connect(asio::local::stream_protocol::endpoint(path), error);
    if (!error) return std::make_error_code(std::errc::address_in_use);  // another daemon answers
    ::unlink(path.c_str());
  }
  boost::system::error_code error;
  acceptor_.open(asio::local::stream_protocol(), error);
  // These Asio errors carry errno values, so they are reported under the generic category.
  if (error) return {error.value(), std::generic_category()};
  // Nobody may connect before the mode and group are right.
  const mode_t previous = ::umask(0177);
  acceptor_.bind(asio::local::stream_protocol::endpoint(path), error);
  ::umask(previous);
  if (error) return {error.value(), std::generic_category()};
  // A group that cannot be applied is only logged. The socket keeps its current group, and chmod
  // still applies socketMode.
  if (options_.controlGroup && ::chown(path.c_str(), static_cast<uid_t>(-1), *options_.controlGroup) != 0) {
    logLine("cannot give the control socket to its group: ", std::error_code(errno, std::generic_category()).message());
  }
  if (::chmod(path.c_str(), options_.socketMode) != 0) return {errno, std::generic_category()};
  acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return {error.value(), std::generic_category()};
  accept();
  return {};
}

void ControlServer::close() {
  // The socket file is unlinked only while the acceptor is open, so repeated calls, such as the
  // destructor after an explicit close, remove it once.
  if (acceptor_.is_open()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(options_.socketPath.c_str());
  }
  // The loop works on a copy because each client's close calls forget, which erases from clients_.
  const auto clients = clients_;
  for (const auto& client : clients) client->close();
}

// Clients are matched by raw pointer, since Client::close passes this.
void ControlServer::forget(Client* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      clients_.erase(it);
      return;
    }
  }
}

void ControlServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, Socket socket) {
    // A cancelled accept, or a closed acceptor, ends the loop; every other outcome arms the next
    // accept below.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      // A peer whose credentials cannot be read gets no reply; its socket is closed when the
      // handler returns.
      const auto peer = peerCredentials(socket.native_handle());
      if (peer && !hasRoomFor(peer->uid)) {
        // The refusal is sent without waiting, and the socket closes when the handler returns.
        sendNow(socket, errorLine(nullptr, ControlErrc::tooManyClients));
      } else if (peer) {
        auto client = std::make_shared<Client>(std::move(socket), accessFor(*peer, options_.controlGroup), peer->uid,
                                               *this);
        clients_.insert(client);
        client->start();
      }
    }
    accept();
  });
}

// Two limits apply. For example, with maxClientsPerUser 4 and maxClients 16, a fifth connection
// from uid 1000 is refused. Root is limited only per user, and root's own clients do not count
// toward the 16.
bool ControlServer::hasRoomFor(uid_t uid) const {
  std::size_t sameUser = 0;
  std::size_t others = 0;  // everyone but root
  for (const auto& client : clients_) {
    if (client->uid == uid) ++sameUser;
    if (client->uid != 0) ++others;
  }
  if (sameUser >= options_.maxClientsPerUser) return false;
  return uid == 0 || others < options_.maxClients;
}

// Every failure path answers with an error line and keeps the connection open; only the route's
// handler acts on the manager.
void ControlServer::dispatch(const std::shared_ptr<Client>& client, std::string_view line) {
  auto parsed = parseRequest(line);
  if (!parsed.request) {
    client->send(errorLine(parsed.id, parsed.error, parsed.detail));
    return;
  }
  const auto& request = *parsed.request;
  const auto route = routes_.find(request.method);
  if (route == routes_.end()) {
    // Only the first 64 characters of the unknown method name are echoed, which keeps the error
    // line short.
    client->send(errorLine(request.id, ControlErrc::unknownMethod, request.method.substr(0, 64)));
    return;
  }
  // A client whose access compares below the route's required level is refused.
  if (client->access < route->second.required) {
    client->send(errorLine(request.id, ControlErrc::permissionDenied));
    return;
  }
  (this->*route->second.handler)(client, request);
}

void ControlServer::handleGetConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  const auto& configuration = manager_.configuration();
  nlohmann::ordered_json result;
  // When no configuration is saved, "configuration" is null.
  result["configuration"] = configuration ? toJson(*configuration) : nlohmann::ordered_json(nullptr);
  client->send(replyLine(request.id, result));
}

void ControlServer::handleSaveConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  const auto it = request.params.find("configuration");
  if (it == request.params.end()) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, "\"configuration\" is missing"));
    return;
  }
  auto configuration = configurationFromJson(*it);
  if (!configuration) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, configuration.error().message()));
    return;
  }
  if (const auto error = manager_.saveConfiguration(std::move(*configuration))) {
    client->send(errorFor(request.id, error));
    return;
  }
  // The reply shows the configuration as the manager now holds it, read back instead of echoed
  // from the request.
  client->send(replyLine(request.id, {{"configuration", toJson(*manager_.configuration())}}));
}

void ControlServer::handleRemoveConfiguration(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  if (const auto error = manager_.removeConfiguration()) {
    client->send(errorFor(request.id, error));
    return;
  }
  client->send(replyLine(request.id, toJson(manager_.status())));
}

// {"replace": true} restarts a running tunnel with the saved configuration, still blocking in between.
void ControlServer::handleStart(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  // An absent "replace" means false, and a value that is not a boolean is refused before the
  // manager is called.
  const auto replace = request.params.find("replace");
  if (replace != request.params.end() && !replace->is_boolean()) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, "\"replace\" wants true or false"));
    return;
  }
  if (const auto error = manager_.start(replace != request.params.end() && replace->get<bool>())) {
    client->send(errorFor(request.id, error));
    return;
  }
  client->send(replyLine(request.id, toJson(manager_.status())));
}

void ControlServer::handleStop(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  if (const auto error = manager_.stop()) {
    client->send(errorFor(request.id, error));
    return;
  }
  client->send(replyLine(request.id, toJson(manager_.status())));
}

void ControlServer::handleStatus(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  client->send(replyLine(request.id, toJson(manager_.status())));
}

void ControlServer::handleSubscribe(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  // The reply carries the current status; every change after it comes as an event.
  client->send(replyLine(request.id, toJson(manager_.status())));
  // A second subscribe only repeats the status reply and keeps the existing subscription, so
  // events are not delivered twice. A nonzero subscription also lifts the read timeout in
  // readLoop.
  if (client->subscription != 0) return;
  // The callback holds a weak pointer, so the manager's list of subscribers does not keep a closed
  // client alive.
  std::weak_ptr<Client> weak = client;
  client->subscription = manager_.subscribe([weak](const StatusSnapshot& snapshot) {
    if (auto subscriber = weak.lock()) subscriber->send(eventLine("status", toJson(snapshot)));
  });
}

void ControlServer::handleAppMessage(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  const auto it = request.params.find("message");
  std::optional<Bytes> message;
  // A message that is missing, is not a text or is not valid base64 gives the same invalidParams
  // error.
  if (it != request.params.end() && it->is_string()) message = base64::decode(it->get_ref<const std::string&>());
  if (!message) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, "\"message\" must be standard base64"));
    return;
  }
  std::weak_ptr<Client> weak = client;
  // The answer may come later. The id is copied into the callback, and an answer that arrives
  // after the client is gone is dropped.
  manager_.sendAppMessage(std::move(*message), [weak, id = request.id](Result<std::optional<Bytes>> answer) {
    auto target = weak.lock();
    if (!target) return;
    if (!answer) {
      target->send(errorFor(id, answer.error()));
      return;
    }
    nlohmann::ordered_json result;
    // An answer with no bytes gives "message": null; otherwise the bytes go back in base64.
    result["message"] = *answer ? nlohmann::ordered_json(base64::encode(**answer)) : nlohmann::ordered_json(nullptr);
    target->send(replyLine(id, result));
  });
}

void ControlServer::handleGetSettings(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  client->send(replyLine(request.id, {{"settings", toJson(manager_.settings())}}));
}

// {"settings": {"lockdown": true}}: the keys given change, the others stay.
void ControlServer::handleSetSettings(const std::shared_ptr<Client>& client, const ControlRequest& request) {
  const auto it = request.params.find("settings");
  if (it == request.params.end()) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, "\"settings\" is missing"));
    return;
  }
  // The change is applied to a copy of the current settings. A non-empty refusal leaves the
  // manager's settings untouched, and the reply reads them back from the manager.
  DaemonSettings settings = manager_.settings();
  if (const auto refusal = applySettingsChange(settings, *it); !refusal.empty()) {
    client->send(errorLine(request.id, ControlErrc::invalidParams, refusal));
    return;
  }
  if (const auto error = manager_.changeSettings(settings)) {
    client->send(errorFor(request.id, error));
    return;
  }
  client->send(replyLine(request.id, {{"settings", toJson(manager_.settings())}}));
}

}  // namespace velun::daemon

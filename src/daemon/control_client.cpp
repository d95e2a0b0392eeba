/*
 * A blocking client over a Unix stream socket that is non-blocking underneath. Each operation
 * loops over send or recv and waits with poll until a deadline taken from its timeout. readLine
 * keeps any bytes after a newline in buffer_ for the next call. call writes one request line with
 * a fresh id, then reads lines until its reply comes. It sets aside any event lines in
 * pendingEvents_, and readMessage hands those out first, in the order they arrived.
 */
#include "daemon/control_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/control_protocol.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::daemon {
namespace {

constexpr std::size_t kMaxLineSize = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounds down to whole milliseconds, and gives 0 once the deadline has passed so that poll does
  // not block. It also caps the value at 2^30 so that it fits poll's int argument.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // EINTR restarts the poll with whatever time is left. Any other error is reported as not
    // ready, and every caller turns that into timed_out.
    if (errno != EINTR) return false;
  }
}

}  // namespace

Result<std::unique_ptr<ControlClient>> ControlClient::connect(const std::string& socketPath,
                                                              std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs one byte left for the terminating zero, which address{} already supplies; for
  // example, a path of exactly sizeof sun_path bytes is refused.
  if (socketPath.size() >= sizeof address.sun_path) return std::make_error_code(std::errc::filename_too_long);
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::lastSystemError();
  // The client owns fd from here on, so each early return below closes it through the destructor.
  std::unique_ptr<ControlClient> client(new ControlClient(fd));
  if (::connect(fd, static_cast<sockaddr*>(static_cast<void*>(&address)), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) return ControlErrc::permissionDenied;
    // A non-blocking connect that cannot finish at once gives EINPROGRESS, or EAGAIN when the
    // listener's queue is full; both cases are waited out with poll.
    if (errno != EINPROGRESS && errno != EAGAIN) return platform::lastSystemError();
    // The socket becoming writable within the timeout is taken as the end of the connect.
    if (!waitFor(fd, POLLOUT, Clock::now() + timeout)) return std::make_error_code(std::errc::timed_out);
  }
  return client;
}

ControlClient::~ControlClient() { ::close(fd_); }

std::error_code ControlClient::sendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives the error EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A send of zero bytes, EAGAIN and EINTR all go on to wait for room. Every round shares one
    // deadline, so repeated partial sends cannot stretch the total time beyond it.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return platform::lastSystemError();
    if (!waitFor(fd_, POLLOUT, deadline)) return std::make_error_code(std::errc::timed_out);
  }
  return {};
}

Result<std::string> ControlClient::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A complete line already in the buffer is returned without touching the socket. The newline
    // is removed; a carriage return before it stays.
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // The size check runs only while no newline is buffered, so a line may reach 4 MiB plus one
    // 8192-byte chunk before the call fails with message_size.
    if (buffer_.size() > kMaxLineSize) return std::make_error_code(std::errc::message_size);
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // Zero bytes means that velund closed the connection. A partial line left in buffer_ is not
    // returned.
    if (n == 0) return std::make_error_code(std::errc::connection_reset);
    if (errno != EAGAIN && errno != EINTR) return platform::lastSystemError();
    if (!waitFor(fd_, POLLIN, deadline)) return std::make_error_code(std::errc::timed_out);
  }
}

Result<nlohmann::json> ControlClient::readMessage(std::chrono::milliseconds timeout) {
  // Events that call set aside come first, oldest first, before anything new is read from the
  // socket.
  if (!pendingEvents_.empty()) {
    auto event = std::move(pendingEvents_.front());
    pendingEvents_.erase(pendingEvents_.begin());
    return event;
  }
  auto line = readLine(timeout);
  if (!line) return line.error();
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::make_error_code(std::errc::bad_message);
  return j;
}

Result<nlohmann::json> ControlClient::call(const std::string& method, const nlohmann::json& params,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each call takes the next id, starting at 1; this id is how the matching reply is recognised
  // below.
  const std::int64_t id = nextId_++;
  // Null params are sent as an empty object, since the server treats params as an object.
  nlohmann::json request{{"id", id}, {"method", method}, {"params", params.is_null() ? nlohmann::json::object() : params}};
  // The send gets the full timeout, and the reads after it get only what is left of the deadline
  // set above.
  if (auto error = sendRaw(request.dump() + "\n", timeout)) return error;
  for (;;) {
    auto line = readLine(std::chrono::milliseconds(remainingMs(deadline)));
    if (!line) return line.error();
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::make_error_code(std::errc::bad_message);
    if (j.contains("event")) {
      pendingEvents_.push_back(std::move(j));
      continue;
    }
    // The loop ends on a reply carrying this call's id, or on one whose id is null or absent:
    // j["id"] inserts null when the key is missing. A reply with any other id is skipped.
    if (j.value("id", nlohmann::json()) == nlohmann::json(id) || j["id"].is_null()) return j;
  }
}

}  // namespace velun::daemon

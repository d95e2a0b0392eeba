#pragma once
// The client side of velund's control socket, for the CLI, the app and tests.
// Blocking, one connection, every wait bounded by the timeout passed in.
//
//   auto client = ControlClient::connect("/run/velun/velund.sock", 2s);
//   auto reply = client->call("status", {}, 2s);   // {"id":1,"ok":true,"result":{...}}
//   client->call("subscribe", {}, 2s);             // then client->readMessage(...) per event
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace velun::daemon {

class ControlClient {
 public:
  // A socket the caller may not open gives ControlErrc::permissionDenied.
  static Result<std::unique_ptr<ControlClient>> connect(const std::string& socketPath,
                                                         std::chrono::milliseconds timeout);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends a request and returns its reply (ok or not); events that arrive
  // first are kept for readMessage.
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                              std::chrono::milliseconds timeout);
  // The next line from velund (a reply or an event).
  Result<nlohmann::json> readMessage(std::chrono::milliseconds timeout);
  // For tests of malformed input: bytes as they are.
  std::error_code sendRaw(std::string_view bytes, std::chrono::milliseconds timeout);
  Result<std::string> readLine(std::chrono::milliseconds timeout);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_;
  std::int64_t nextId_ = 1;
  std::string buffer_;
  std::vector<nlohmann::json> pendingEvents_;
};

}  // namespace velun::daemon

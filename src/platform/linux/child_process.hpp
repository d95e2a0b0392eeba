#pragma once
// A helper program started by the daemon. It inherits standard output and error,
// reads standard input from the given descriptor (or /dev/null), and gets none of the
// daemon's other descriptors (TUN device, sockets). Its end is watched through a
// pidfd, so that waiting can join an event loop or a poll with a deadline.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/result.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, int standardInput = -1);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // a child still running is killed and reaped: no zombie, no orphan

  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }

  // The exit status once ended (-1 when killed by a signal); empty while running.
  std::optional<int> poll();
  // Waits at most `limit`; a child still running then is killed (timed_out).
  std::error_code wait(std::chrono::milliseconds limit);
  void kill();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> exitStatus_;
};

// The error a finished child's status stands for: none for 0, commandFailed otherwise.
std::error_code exitError(int exitStatus);

}  // namespace velun::platform

/*
 * Runs a helper program with text fed to its standard input through a pipe, and waits for it
 * within a deadline. Also picks the first executable path from a list of candidates.
 */
#include "platform/linux/command_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/child_process.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {

std::error_code runCommand(const std::vector<std::string>& argv, const std::string& input,
                           std::chrono::milliseconds deadline) {
  // Both ends are close-on-exec, so the only one the helper gets is the read end that spawn
  // installs as its standard input.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return lastSystemError();
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  auto child = ChildProcess::spawn(argv, readEnd.get());
  if (!child) return child.error();
  // The parent drops its copy of the read end; otherwise a write end closing would never look like
  // end of file to anyone.
  readEnd.reset();

  // The input is a few lines, far below the pipe buffer: one write does not block.
  const ssize_t written = ::write(writeEnd.get(), input.data(), input.size());
  // Closing the write end gives the helper end of file after the input.
  writeEnd.reset();

  if (const auto error = child->wait(deadline)) return error;
  // A short write is reported only after the helper has ended, and an error from wait takes
  // precedence over it.
  if (written != static_cast<ssize_t>(input.size())) return PlatformErrc::commandFailed;
  return {};
}

std::string findExecutable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty string means no candidate passed the X_OK check.
  return {};
}

}  // namespace velun::platform

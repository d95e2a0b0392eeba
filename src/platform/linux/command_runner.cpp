#include "platform/linux/command_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/unique_fd.hpp"

extern char** environ;

namespace velun::platform {

std::error_code runCommand(const std::vector<std::string>& argv, const std::string& input,
                           std::chrono::milliseconds deadline) {
  if (argv.empty()) return PlatformErrc::commandFailed;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return lastSystemError();
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) return {spawnError, std::generic_category()};
  readEnd.reset();

  // The input is a few lines, far below the pipe buffer: one write does not block.
  const ssize_t written = ::write(writeEnd.get(), input.data(), input.size());
  writeEnd.reset();

  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return lastSystemError();
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::make_error_code(std::errc::timed_out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (written != static_cast<ssize_t>(input.size())) return PlatformErrc::commandFailed;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return PlatformErrc::commandFailed;
  return {};
}

std::string findExecutable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace velun::platform

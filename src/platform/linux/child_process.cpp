/*
 * Starts helper commands with posix_spawn and tracks each one through a pidfd. spawn sets up
 * stdin, closes every descriptor above stderr, and resets SIGPIPE and the signal mask before
 * opening a pidfd for the new process. wait polls that pidfd until poll() reaps an exit status or
 * the time limit passes, and kills the child if the limit passes. kill signals through the pidfd,
 * and the destructor kills and reaps any child not yet seen to exit.
 */
#include "platform/linux/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/platform_error.hpp"

// environ is passed to posix_spawn so that the child inherits the daemon's environment.
extern char** environ;

namespace velun::platform {
namespace {

// Debian 12's <sys/pidfd.h> declares these without C linkage: the system calls
// themselves instead.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Ties the init and destroy of the spawn file actions to scope, so every return from spawn frees
// them.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, int standardInput) {
  // An empty argv names no program to run.
  if (argv.empty()) return PlatformErrc::commandFailed;
  SpawnActions actions;
  if (standardInput >= 0) {
    // The caller's descriptor becomes the child's stdin. Without one, stdin is /dev/null, so the
    // helper never reads the daemon's input.
    posix_spawn_file_actions_adddup2(actions.get(), standardInput, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Descriptors 3 and up are closed in the child, so none of the daemon's other open files reach
  // it.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The daemon ignores SIGPIPE and blocks nothing on purpose; the helper starts clean.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setsigmask(attributes.get(), &empty);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path with no PATH search, because posix_spawn is called rather than
  // posix_spawnp.
  const int spawnError = ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  // posix_spawn returns an error number instead of setting errno.
  if (spawnError != 0) return std::error_code(spawnError, std::generic_category());

  UniqueFd pidfd(pidfdOpen(pid));
  // Without a pidfd, the child could not be waited on through poll, so it is killed and reaped at
  // once.
  if (!pidfd) {
    const std::error_code error = lastSystemError();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return error;
  }
  return ChildProcess(pid, std::move(pidfd));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), exitStatus_(other.exitStatus_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitStatus_) {
    kill();
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::poll() {
  // A known exit status is returned again without another waitpid, because the pid has already
  // been reaped.
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // A child ended by a signal is recorded as -1.
  if (done == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus_;
}

std::error_code ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The pidfd becomes readable when the child exits. poll sleeps until then or until the time left
  // runs out, and the loop then checks again.
  while (!poll()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Past the limit, the child is killed and reaped, and status -1 is recorded so that the
    // destructor does nothing more.
    if (left.count() <= 0) {
      kill();
      ::waitpid(pid_, nullptr, 0);
      exitStatus_ = -1;
      return std::make_error_code(std::errc::timed_out);
    }
    pollfd entry{pidfd_.get(), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(left.count()));
  }
  // Any non-zero status, including -1 from a signal or a timeout, becomes commandFailed.
  return exitError(*exitStatus_);
}

void ChildProcess::kill() {
  // No signal is sent once an exit status has been seen.
  if (pid_ > 0 && !exitStatus_) pidfdSendSignal(pidfd_.get(), SIGKILL);
}

std::error_code exitError(int exitStatus) {
  return exitStatus == 0 ? std::error_code() : std::error_code(PlatformErrc::commandFailed);
}

}  // namespace velun::platform

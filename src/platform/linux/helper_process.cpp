/*
 * Runs a helper asynchronously on an asio executor by racing its exit against a timer. The exit is
 * seen through a pidfd that a stream_descriptor watches. One RunningHelper, shared by the timer
 * handler and the exit handler, keeps the child, the watched descriptor and the timer alive until
 * the exit handler has run. When the timer fires first, it kills the child, and the exit handler
 * then reports timed_out.
 */
#include "platform/linux/helper_process.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/linux/child_process.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

namespace asio = boost::asio;

// Owns everything a running helper needs; the last handler holding the shared pointer destroys it.
struct RunningHelper {
  RunningHelper(const asio::any_io_executor& executor, ChildProcess process, int watchFd,
                std::function<void(std::error_code)> completion)
      : child(std::move(process)), exited(executor, watchFd), deadline(executor), done(std::move(completion)) {}

  ChildProcess child;
  asio::posix::stream_descriptor exited;  // the pidfd: readable once the helper has ended
  asio::steady_timer deadline;
  std::function<void(std::error_code)> done;
  bool timedOut = false;
};

}  // namespace

void runHelperProcess(const asio::any_io_executor& executor, const std::vector<std::string>& argv,
                      std::chrono::steady_clock::duration deadline, std::function<void(std::error_code)> done) {
  auto child = ChildProcess::spawn(argv);
  if (!child) {
    // Posted rather than called, so `done` never runs inside runHelperProcess itself.
    asio::post(executor, [done = std::move(done), error = child.error()] { done(error); });
    return;
  }
  // A duplicate is watched because the stream_descriptor closes the descriptor it holds, while
  // ChildProcess keeps and closes its own pidfd.
  const int watchFd = ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0);
  if (watchFd < 0) {
    asio::post(executor, [done = std::move(done), error = lastSystemError()] { done(error); });
    return;  // the child is killed and reaped with `child`
  }
  auto helper = std::make_shared<RunningHelper>(executor, std::move(*child), watchFd, std::move(done));
  helper->deadline.expires_after(deadline);
  helper->deadline.async_wait([helper](const boost::system::error_code& error) {
    // An error here means the timer was cancelled because the exit came first, so nothing is
    // killed.
    if (error) return;
    helper->timedOut = true;
    helper->child.kill();
  });
  // This also fires after a kill by the timer, since the killed child ends and its pidfd becomes
  // readable.
  helper->exited.async_wait(asio::posix::stream_descriptor::wait_read, [helper](const boost::system::error_code&) {
    helper->deadline.cancel();
    // poll collects the exit status once the pidfd is readable.
    const std::optional<int> status = helper->child.poll();
    // timedOut is checked first, so a killed child reports timed_out rather than the status of its
    // kill.
    if (helper->timedOut) {
      helper->done(std::make_error_code(std::errc::timed_out));
    } else {
      helper->done(exitError(status.value_or(-1)));
    }
  });
}

}  // namespace velun::platform

// Helper programs run by the daemon: outcomes, deadlines, descriptors, clean-up;
// and system libraries opened at run time.
#include "platform/linux/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/linux/command_runner.hpp"
#include "platform/linux/helper_process.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/shared_library.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {
namespace {

using namespace std::chrono_literals;

// An empty expected code means the helper must succeed.
struct OutcomeCase {
  const char* name;
  std::vector<std::string> argv;
  std::error_code expected;
};

// A nonzero exit and a death by signal both map to commandFailed. A missing program gives
// no_such_file_or_directory. sleep 30 runs far past the 300 ms deadline the callers pass, so it
// gives timed_out.
std::vector<OutcomeCase> outcomeCases() {
  return {
      {"exit 0", {"/bin/sh", "-c", "exit 0"}, {}},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, PlatformErrc::commandFailed},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, PlatformErrc::commandFailed},
      {"no such program", {"/nonexistent/helper"}, std::make_error_code(std::errc::no_such_file_or_directory)},
      {"outlives its deadline", {"/bin/sleep", "30"}, std::make_error_code(std::errc::timed_out)},
  };
}

// A spawn failure is returned as it is; otherwise the result of waiting up to 300 ms is returned.
std::error_code spawnAndWait(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv);
  if (!child) return child.error();
  return child->wait(300ms);
}

TEST(ChildProcessTest, ReportsHowTheHelperEnded) {
  for (const auto& c : outcomeCases()) EXPECT_EQ(spawnAndWait(c.argv), c.expected) << c.name;
}

// Each completion must run on the thread that runs io, and run exactly once, even for a program
// that cannot be started.
TEST(ChildProcessTest, AsynchronousRunReportsOnceOnTheEventLoop) {
  boost::asio::io_context io;
  std::vector<std::optional<std::error_code>> outcomes(outcomeCases().size());
  std::vector<int> calls(outcomes.size(), 0);
  const auto loopThread = std::this_thread::get_id();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // i is captured by value, so each callback fills its own slot. The vectors are captured by
    // reference and outlive io.run_for.
    runHelperProcess(io.get_executor(), outcomeCases()[i].argv, 300ms, [&, i](std::error_code error) {
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      outcomes[i] = error;
      ++calls[i];
    });
  }
  io.run_for(10s);  // returns early once every helper has been reported
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(calls[i], 1) << outcomeCases()[i].name;
    EXPECT_EQ(outcomes[i], outcomeCases()[i].expected) << outcomeCases()[i].name;
  }
}

TEST(ChildProcessTest, HelperGetsNoneOfTheDaemonsDescriptors) {
  // A descriptor without close-on-exec, as Asio's sockets and the TUN device are.
  UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited);
  // The shell succeeds only if the descriptor's number is absent from its own descriptor table.
  const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(inherited.get());
  EXPECT_EQ(spawnAndWait({"/bin/sh", "-c", probe}), std::error_code());
}

// The shell writes its pid and then execs sleep, so the recorded pid is the sleeping process. The
// loop polls for up to 200 × 10 ms for the file to appear.
TEST(ChildProcessTest, DestroyingTheHandleEndsAndReapsTheHelper) {
  const std::string pidFile = (std::filesystem::temp_directory_path() / ("velun-helper-" + std::to_string(::getpid()))).string();
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"});
    ASSERT_TRUE(child);
    for (int i = 0; i < 200 && pid == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(pidFile) >> pid;
    }
    ASSERT_GT(pid, 0);
  }
  std::filesystem::remove(pidFile);
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not even a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(CommandRunnerTest, FeedsTheInputAndReportsTheOutcome) {
  // The input is written to the command's standard input; the shell compares the line it reads.
  EXPECT_EQ(runCommand({"/bin/sh", "-c", "read line; test \"$line\" = hello"}, "hello\n"), std::error_code());
  EXPECT_EQ(runCommand({"/bin/sh", "-c", "read line; test \"$line\" = hello"}, "bye\n"),
            std::error_code(PlatformErrc::commandFailed));
  // The third argument is the deadline, here 200 ms against a 30 s sleep.
  EXPECT_EQ(runCommand({"/bin/sleep", "30"}, "", 200ms), std::make_error_code(std::errc::timed_out));
}

TEST(SharedLibraryTest, OpensLibrariesAndBindsTheirFunctions) {
  auto missing = SharedLibrary::open("libvelun-no-such-library.so.0");
  ASSERT_FALSE(missing);
  // A library that cannot be loaded is reported as libraryUnavailable.
  EXPECT_EQ(missing.error(), std::error_code(PlatformErrc::libraryUnavailable));

  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc);
  decltype(&::getpid) getpidFunction = nullptr;
  // bind stores the symbol's address in the given pointer. Calling it must behave like the
  // directly linked getpid.
  ASSERT_TRUE(libc->bind(getpidFunction, "getpid"));
  EXPECT_EQ(getpidFunction(), ::getpid());
  void (*absent)() = nullptr;
  // For an unknown symbol, bind fails and leaves the pointer null.
  EXPECT_FALSE(libc->bind(absent, "velun_no_such_function"));
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace velun::platform

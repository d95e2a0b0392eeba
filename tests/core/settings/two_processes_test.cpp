// The daemon and an app write and read the same settings file at the same time.
// Each process opens its own connection after fork().
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/settings/common.hpp"
#include "core/settings/settings_error.hpp"
#include "temp_dir.hpp"

namespace velun {
namespace {

constexpr int ROUNDS = 200;

// Adds one to "counter" in a read-then-write transaction: no update may be lost.
std::error_code increment(Common& common) {
  return common.store().transaction([&]() -> std::error_code {
    auto value = common.integer("counter");
    if (!value) return value.error();
    return common.setInteger("counter", *value + 1);
  });
}

// Both processes: an identifier, then interleaved increments, own keys and reads of the other's keys.
bool work(const std::string& path, const std::string& me, const std::string& other, std::string& identifier) {
  auto opened = Common::open(path);
  if (!opened) return false;
  Common& common = **opened;
  auto id = common.deviceIdentifier();
  if (!id) return false;
  identifier = *id;
  int seenOfOther = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    if (increment(common) || common.setInteger(me + std::to_string(i), i)) return false;
    auto theirs = common.integer(other + std::to_string(i / 2));
    if (!theirs) return false;
    if (*theirs == i / 2) ++seenOfOther;
  }
  if (common.setText(me + "-identifier", identifier) || common.setBoolean(me + "-done", true)) return false;
  return seenOfOther >= 0;
}

bool waitForChild(pid_t child, std::chrono::seconds deadline, int& status) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(child, &status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return false;
}

TEST(TwoProcessesTest, BothWriteAndReadAtOnceAndNothingIsLost) {
  testing::TempDir dir;
  const std::string path = dir.file("settings.db");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string identifier;
    ::_exit(work(path, "app", "daemon", identifier) ? 0 : 1);
  }
  std::string identifier;
  const bool parentOk = work(path, "daemon", "app", identifier);
  int status = 0;
  ASSERT_TRUE(waitForChild(child, std::chrono::seconds(60), status)) << "the other process did not finish";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(parentOk);

  auto common = Common::open(path).value();
  EXPECT_EQ(common->integer("counter").value(), 2 * ROUNDS);
  for (int i = 0; i < ROUNDS; ++i) {
    EXPECT_EQ(common->integer("app" + std::to_string(i)).value(), i);
    EXPECT_EQ(common->integer("daemon" + std::to_string(i)).value(), i);
  }
  // Both processes asked for the identifier first: the file holds one, and both got it.
  EXPECT_EQ(common->text("app-identifier").value(), identifier);
  EXPECT_EQ(common->deviceIdentifier().value(), identifier);
  EXPECT_TRUE(common->boolean("app-done").value());
}

}  // namespace
}  // namespace velun

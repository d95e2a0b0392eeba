// velun-account-refresh, the helper velund runs once a tunnel is up: it ends, and
// says so by its exit status, also when there is nothing it can reach.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/child_process.hpp"
#include "platform/linux/platform_error.hpp"

namespace velun {
namespace {

TEST(AccountRefreshHelperTest, WithoutAnAccountOrAProxyItFailsPromptly) {
  const auto dir = std::filesystem::temp_directory_path() / ("velun-refresh-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VELUN_SETTINGS_DB", (dir / "settings.db").c_str(), 1);
  // Page addresses that do not decipher: no stage has a proxy to ask.
  ::setenv("VELUN_PROXYURL", "not enciphered", 1);
  ::setenv("VELUN_PROXYURL2", "not enciphered", 1);
  auto helper = platform::ChildProcess::spawn({VELUN_ACCOUNT_REFRESH_PATH});
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(helper->wait(std::chrono::seconds(60)), std::error_code(platform::PlatformErrc::commandFailed));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velun

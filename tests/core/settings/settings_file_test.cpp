// The database file on disk: modes, and files that must not be replaced.
#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/settings/common.hpp"
#include "core/settings/settings_error.hpp"
#include "temp_dir.hpp"

namespace velun {
namespace {

// A failed stat marks the test failed and returns a zeroed record.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Reads the whole file as raw bytes, so the tests can check a file was not rewritten.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// After a password is stored, the database and its -wal and -shm files must not be readable by
// other users. If the settings group exists and owns the file, the group gets read and write
// access, and the directory gets setgid with group access.
TEST(SettingsFileTest, NewFilesKeepThePasswordFromOtherUsers) {
  testing::TempDir dir;
  const std::string path = dir.file("state/settings.db");
  const mode_t oldMask = ::umask(0);  // the modes must not depend on the caller's umask
  auto common = Common::open(path);
  ::umask(oldMask);
  ASSERT_TRUE(common) << common.error().message();
  ASSERT_FALSE((*common)->setText("password", "secret"));

  // Shared mode is taken to apply only when the group exists and the new file's group is that
  // group.
  const group* velun = ::getgrnam(SettingsStore::GROUP_NAME);
  const bool shared = velun != nullptr && statOf(path).st_gid == velun->gr_gid;
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(statOf(file).st_mode & 07777, shared ? 0660u : 0600u) << file;
  }
  EXPECT_EQ(statOf(dir.file("state")).st_mode & 07777, shared ? 02770u : 0700u);
}

// An existing file keeps its mode 0640 after being opened.
TEST(SettingsFileTest, ExistingFileModeIsLeftAlone) {
  testing::TempDir dir;
  const std::string path = dir.file("settings.db");
  std::ofstream(path).close();
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(Common::open(path));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
}

// A file full of 'x' bytes is reported as corrupt and left byte for byte as it was.
TEST(SettingsFileTest, FileThatIsNotADatabaseIsReportedAndKept) {
  testing::TempDir dir;
  const std::string path = dir.file("settings.db");
  const std::string garbage(8192, 'x');
  std::ofstream(path, std::ios::binary) << garbage;
  const auto common = Common::open(path);
  EXPECT_EQ(common.error(), SettingsErrc::corrupt);
  EXPECT_EQ(contents(path), garbage);
}

TEST(SettingsFileTest, DamagedDatabaseIsReportedAndKept) {
  testing::TempDir dir;
  const std::string path = dir.file("settings.db");
  {
    auto common = Common::open(path).value();
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(common->setText("key" + std::to_string(i), std::string(100, 'v')));
  }
  // Fold the write-ahead log in, then damage a page after the header.
  std::string bytes = contents(path);
  ASSERT_GT(bytes.size(), 8192u);
  // Bytes 4104 to 4159 are overwritten, inside the second 4096-byte page, so the header stays
  // readable.
  for (std::size_t i = 4096 + 8; i < 4096 + 64; ++i) bytes[i] = '\xFF';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const auto damaged = Common::open(path);
  EXPECT_FALSE(damaged);
  // The failed open must not rewrite or replace the damaged file.
  EXPECT_EQ(contents(path), bytes);
}

// A directory path cannot be opened. A path two missing directories deep cannot be created, while
// the one missing level in the first test was created.
TEST(SettingsFileTest, UnopenablePathsGiveAnError) {
  testing::TempDir dir;
  EXPECT_EQ(Common::open(dir.path().string()).error(), SettingsErrc::cannotOpen);
  EXPECT_EQ(Common::open(dir.file("missing/deeper/settings.db")).error(), SettingsErrc::cannotCreate);
}

}  // namespace
}  // namespace velun

// velund's private state directory: made 0700 when missing, refused (and left as it
// is) when others could enter it or it is not velund's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/state_directory.hpp"

namespace velun::daemon {
namespace {

// Each test gets a fresh directory under the system temp directory. It is removed with everything
// in it afterwards, so cases never see each other's files.
class StateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velun-state-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside pattern, which is why root_ is taken from
    // pattern afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Keeps the permission bits together with setuid, setgid and sticky, so a mode like 02770
    // compares whole.
    return info.st_mode & 07777;
  }

  std::filesystem::path root_;
};

TEST_F(StateDirectoryTest, MissingDirectoryIsMadePrivateWhateverTheUmask) {
  // Both levels are missing, so the call must create the parent directory too.
  const auto path = root_ / "lib" / "velun";
  // With umask 0 nothing masks the creation mode, so a 0700 result has to come from
  // preparePrivateDirectory itself. The old mask is restored before any assertion can return.
  const mode_t old = ::umask(0);
  std::string problem;
  const auto error = preparePrivateDirectory(path.string(), problem);
  ::umask(old);
  ASSERT_FALSE(error) << problem;
  EXPECT_EQ(modeOf(path), 0700u);
}

TEST_F(StateDirectoryTest, ExistingDirectoryIsCheckedAndNeverChanged) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Only modes with no group or other bits pass. 0500 is accepted even though it is not writable,
  // while 0710, 0755, 0707 and the setgid 02770 each grant someone besides the owner.
  for (const Case c : {Case{0700, true}, Case{0500, true}, Case{0710, false}, Case{0755, false}, Case{0707, false},
                       Case{02770, false}}) {
    const auto path = root_ / ("m" + std::to_string(c.mode));
    // The directory is made with mkdir and then chmod, because mkdir's mode is masked by the umask
    // while chmod sets the exact bits.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string problem;
    const auto error = preparePrivateDirectory(path.string(), problem);
    EXPECT_EQ(!error, c.accepted) << std::oct << c.mode << ": " << problem;
    if (!c.accepted) {
      // A refusal must tell the user the command that makes the directory private.
      EXPECT_NE(problem.find("chmod 0700 " + path.string()), std::string::npos) << problem;
    }
    // Accepted or refused, the mode is left exactly as it was.
    EXPECT_EQ(modeOf(path), c.mode) << std::oct << c.mode;
  }
}

TEST_F(StateDirectoryTest, FileOrForeignOwnerIsRefused) {
  const auto file = root_ / "file";
  std::ofstream(file).put('x');
  std::string problem;
  // A regular file at the path is refused as not_a_directory. This half needs no root.
  EXPECT_EQ(preparePrivateDirectory(file.string(), problem), std::errc::not_a_directory);

  // Only root can chown a directory to another user, so the ownership half is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const auto foreign = root_ / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // The directory is handed to uid and gid 65534, and the refusal must name that uid.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  problem.clear();
  EXPECT_EQ(preparePrivateDirectory(foreign.string(), problem), std::errc::permission_denied);
  EXPECT_NE(problem.find("belongs to user 65534"), std::string::npos) << problem;
}

}  // namespace
}  // namespace velun::daemon

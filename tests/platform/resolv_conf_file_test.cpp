// The resolv.conf backend on real files in a temporary directory: the original
// (text, symbolic link, or a bind-mounted file) always comes back.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/atomic_file.hpp"
#include "platform/linux/resolv_conf_file_dns.hpp"

namespace velun::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) { return *readFile(path.string(), 1 << 20); }

class ResolvConfFileTest : public ::testing::Test {
 protected:
  ResolvConfFileTest()
      : dir_(fs::temp_directory_path() / ("velun-resolv-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
  }
  ~ResolvConfFileTest() override { fs::remove_all(dir_); }

  ResolvConfFileDns backend() { return {(dir_ / "resolv.conf").string(), (dir_ / "backup").string()}; }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
  const DnsLink link_{7, "velun0"};
  const DnsSettings dns_{{*Ipv4Address::parse("8.8.8.8"), *Ipv4Address::parse("8.8.4.4")}, {""}};
};

TEST_F(ResolvConfFileTest, RewritesAndRestoresTheOriginalText) {
  const std::string original = "search example.org\nnameserver 192.0.2.53\n";
  write("resolv.conf", original);
  auto dns = backend();
  ASSERT_FALSE(dns.apply(link_, dns_));
  const auto rewritten = slurp(dir_ / "resolv.conf");
  EXPECT_NE(rewritten.find("nameserver 8.8.8.8\nnameserver 8.8.4.4\n"), std::string::npos);
  EXPECT_EQ(rewritten.find("192.0.2.53"), std::string::npos);
  // Applying again (a reconnect) must not back up our own file over the original.
  ASSERT_FALSE(dns.apply(link_, dns_));
  ASSERT_FALSE(dns.revert(link_));
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), original);
  EXPECT_FALSE(fs::exists(dir_ / "backup"));
  EXPECT_FALSE(dns.revert(link_));  // nothing left to do
}

TEST_F(ResolvConfFileTest, ASymbolicLinkComesBackAsTheSameLink) {
  write("stub.conf", "nameserver 127.0.0.53\n");
  fs::create_symlink("stub.conf", dir_ / "resolv.conf");
  auto dns = backend();
  ASSERT_FALSE(dns.apply(link_, dns_));
  EXPECT_FALSE(fs::is_symlink(dir_ / "resolv.conf"));
  EXPECT_EQ(slurp(dir_ / "stub.conf"), "nameserver 127.0.0.53\n");  // the link's target is untouched
  ASSERT_FALSE(dns.revert(link_));
  ASSERT_TRUE(fs::is_symlink(dir_ / "resolv.conf"));
  EXPECT_EQ(fs::read_symlink(dir_ / "resolv.conf"), "stub.conf");
}

TEST_F(ResolvConfFileTest, ANewProcessRestoresFromTheBackupAfterACrash) {
  write("resolv.conf", "nameserver 192.0.2.53\n");
  ASSERT_FALSE(backend().apply(link_, dns_));
  ASSERT_FALSE(backend().revert(link_));  // a fresh object: only the backup file remembers
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), "nameserver 192.0.2.53\n");
}

TEST_F(ResolvConfFileTest, ADamagedBackupIsAnErrorAndIsKept) {
  write("resolv.conf", "nameserver 192.0.2.53\n");
  write("backup", "garbage");
  EXPECT_TRUE(backend().revert(link_));
  EXPECT_TRUE(fs::exists(dir_ / "backup"));
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), "nameserver 192.0.2.53\n");
}

// As in a container or under `ip netns exec`, the file is a bind mount that
// rename cannot replace. Runs in a child with its own mount namespace.
TEST_F(ResolvConfFileTest, ABindMountedFileIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  write("resolv.conf", "nameserver 192.0.2.53\n");
  write("source.conf", "nameserver 192.0.2.99\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    if (::mount((dir_ / "source.conf").c_str(), (dir_ / "resolv.conf").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(11);
    }
    auto dns = backend();
    if (dns.apply(link_, dns_)) _exit(12);
    if (slurp(dir_ / "resolv.conf").find("8.8.8.8") == std::string::npos) _exit(13);
    if (dns.revert(link_)) _exit(14);
    if (slurp(dir_ / "resolv.conf") != "nameserver 192.0.2.99\n") _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The bind-mount source is what was written and restored; the mounted-over file never changed.
  EXPECT_EQ(slurp(dir_ / "source.conf"), "nameserver 192.0.2.99\n");
  EXPECT_EQ(slurp(dir_ / "resolv.conf"), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace velun::platform

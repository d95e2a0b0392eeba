/*
 * Test-only helpers around the shell and the ip tool. sh and shOutput run commands through system
 * and popen. Netns creates a uniquely named namespace and deletes it on destruction, and run and
 * output wrap commands in "ip netns exec". EnterNetns moves the calling thread in with setns and
 * back on destruction. networkSnapshot turns a namespace's routing, rules, firewall and one sysctl
 * into text for before-and-after comparison.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace velun::testing {

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  // Gives -1 when the shell did not exit normally, e.g. killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty string both on popen failure and on no output; the command's exit status is dropped.
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::string namespaceTestsUnavailable() {
  if (::geteuid() != 0) return "needs root (network namespaces, TUN devices)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (sh("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0) return "needs ip and nft";
  // The probe namespace is made and removed once per process; the result is cached.
  static const bool works = [] {
    const std::string name = "velun-probe-" + std::to_string(::getpid());
    const bool created = sh("ip netns add " + name + " 2>/dev/null") == 0;
    if (created) sh("ip netns del " + name);
    return created;
  }();
  return works ? std::string() : std::string("cannot create network namespaces");
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The pid and an atomic counter keep names unique across processes and across namespaces within
  // one process.
  name_ = "velun-t-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag;
  if (sh("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_ + " failed");
  run("ip link set lo up");
}

Netns::~Netns() {
  // Processes still inside are killed first, since they would keep the namespace alive after it is
  // deleted.
  sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  sh("ip netns del " + name_ + " 2>/dev/null");
  sh("rm -rf /etc/netns/" + name_);
}

std::string Netns::exec(const std::string& command) const { return "ip netns exec " + name_ + " " + command; }

int Netns::run(const std::string& command) const {
  // The command is placed inside single quotes, so it must not contain one itself.
  return sh("ip netns exec " + name_ + " sh -c '" + command + "'");
}

std::string Netns::output(const std::string& command) const {
  return shOutput("ip netns exec " + name_ + " sh -c '" + command + "' 2>&1");
}

EnterNetns::EnterNetns(const Netns& netns) {
  // thread-self saves only this thread's namespace; ok_ is false if either open or setns fails,
  // while the destructor still switches back whenever the original was opened.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + netns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnterNetns::~EnterNetns() {
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
}

std::string networkSnapshot(const Netns& netns) {
  return netns.output(
      "ip -o addr; ip rule; ip -6 rule; ip route show table all; ip -6 route show table all; nft list ruleset; "
      "sysctl -n net.ipv4.conf.all.src_valid_mark");
}

}  // namespace velun::testing

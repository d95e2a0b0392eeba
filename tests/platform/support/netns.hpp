#pragma once
// Network namespaces that a test makes and always deletes, even when the test
// fails. Nothing here touches the host's own network.
#include <optional>
#include <string>

namespace velun::testing {

// Runs a shell command; returns its exit status.
int sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string shOutput(const std::string& command);

// Why namespace tests cannot run here, or empty when they can.
std::string namespaceTestsUnavailable();

class Netns {
 public:
  // A fresh namespace with loopback up, named "velun-t-<pid>-<n>-<tag>".
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // `command` run by sh inside the namespace.
  int run(const std::string& command) const;
  std::string output(const std::string& command) const;
  std::string exec(const std::string& command) const;  // "ip netns exec NAME " + command

 private:
  std::string name_;
};

// Moves the calling thread into a namespace for its lifetime; sockets, netlink
// and TUN devices opened meanwhile stay in that namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const Netns& netns);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

// A snapshot of everything Velun may change in a namespace: addresses, rules,
// routes of every table, the nftables ruleset and src_valid_mark.
std::string networkSnapshot(const Netns& netns);

}  // namespace velun::testing

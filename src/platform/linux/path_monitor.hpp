#pragma once
// Watches rtnetlink link, address and route events and reports the network
// path (PathStatus) after the events have settled for `debounce`. The first
// report comes right after start; later ones only when the path changed.
#include <chrono>
#include <memory>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/linux/path_status.hpp"

namespace velun::platform {

struct PathMonitorOptions {
  std::chrono::milliseconds debounce{300};
  std::string sysfsNetRoot = "/sys/class/net";
  std::set<std::string> excludedInterfaces;
};

class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
 public:
  using Callback = std::function<void(const PathStatus&)>;

  static std::shared_ptr<PathMonitor> create(boost::asio::any_io_executor executor, PathMonitorOptions options,
                                             Callback callback);
  // Subscribes to the kernel's events (in the caller's network namespace).
  std::error_code start();
  void stop();
  // The tunnel interface must not count as a way out.
  void excludeInterface(const std::string& name);
  const PathStatus& lastReported() const { return last_; }

 private:
  PathMonitor(boost::asio::any_io_executor executor, PathMonitorOptions options, Callback callback);
  void waitForEvents();
  void scheduleEvaluation();
  void evaluate();

  boost::asio::posix::stream_descriptor events_;
  boost::asio::steady_timer debounce_;
  PathMonitorOptions options_;
  Callback callback_;
  PathStatus last_;
  bool reported_ = false;
  bool running_ = false;
};

}  // namespace velun::platform

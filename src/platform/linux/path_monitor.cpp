/*
 * Implements PathMonitor: a netlink socket subscribed to link, IPv4 address and IPv4 route groups
 * wakes the monitor, each wake restarts a debounce timer, and when the timer fires a fresh netlink
 * socket dumps links and routes for evaluatePath. Both async handlers hold a shared_ptr to the
 * monitor and return once stop() clears running_ or closes their source. The callback receives a
 * status only when it differs from the last one reported, apart from the first, which always goes
 * out.
 */
#include "platform/linux/path_monitor.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/linux/netlink_socket.hpp"
#include "platform/linux/platform_error.hpp"
#include "platform/linux/rtnl_request.hpp"
#include "platform/linux/unique_fd.hpp"

namespace velun::platform {
namespace {

// Splits every reply into its netlink messages and keeps those the parser accepts; messages the
// parser rejects are dropped without notice.
template <class T, class Parse>
std::vector<T> parseAll(const std::vector<Bytes>& replies, Parse parse) {
  std::vector<T> out;
  for (const auto& reply : replies) {
    for (const auto& message : rtnl::splitMessages(reply)) {
      if (auto parsed = parse(message)) out.push_back(std::move(*parsed));
    }
  }
  return out;
}

}  // namespace

// The constructor is private so every monitor lives in a shared_ptr, which the handlers'
// shared_from_this requires.
std::shared_ptr<PathMonitor> PathMonitor::create(boost::asio::any_io_executor executor, PathMonitorOptions options,
                                                 Callback callback) {
  return std::shared_ptr<PathMonitor>(new PathMonitor(std::move(executor), std::move(options), std::move(callback)));
}

PathMonitor::PathMonitor(boost::asio::any_io_executor executor, PathMonitorOptions options, Callback callback)
    : events_(executor), debounce_(executor), options_(std::move(options)), callback_(std::move(callback)) {}

std::error_code PathMonitor::start() {
  // Nonblocking so the drain loop in waitForEvents ends when the socket is empty; until release
  // hands the descriptor to events_, UniqueFd closes it on any early return.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return lastSystemError();
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), static_cast<sockaddr*>(static_cast<void*>(&address)), sizeof address) != 0) {
    return lastSystemError();
  }
  events_.assign(fd.release());
  running_ = true;
  waitForEvents();
  // Scheduling right away gives the first report one debounce period after start, even when no
  // event arrives.
  scheduleEvaluation();
  return {};
}

void PathMonitor::stop() {
  running_ = false;
  boost::system::error_code ignored;
  events_.close(ignored);
  debounce_.cancel();
}

void PathMonitor::excludeInterface(const std::string& name) {
  options_.excludedInterfaces.insert(name);
  if (running_) scheduleEvaluation();
}

void PathMonitor::waitForEvents() {
  events_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       if (error || !self->running_) return;
                       // The content does not matter: any event means "look again". An
                       // overflow (ENOBUFS) means the same.
                       alignas(8) unsigned char buffer[16384];
                       // Reads until recv reports nothing more; ENOBUFS (events lost to an
                       // overflow) and EINTR keep draining, and either way one evaluation follows.
                       while (::recv(self->events_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 ||
                              errno == ENOBUFS || errno == EINTR) {
                       }
                       self->scheduleEvaluation();
                       self->waitForEvents();
                     });
}

void PathMonitor::scheduleEvaluation() {
  // Each event pushes the deadline out: a burst of events gives one report.
  debounce_.expires_after(options_.debounce);
  // Resetting the expiry cancels the pending wait, whose handler then sees an error and returns,
  // so only the latest wait in a burst evaluates.
  debounce_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error || !self->running_) return;
    self->evaluate();
  });
}

void PathMonitor::evaluate() {
  auto socket = NetlinkSocket::open();
  // Without a socket this round is dropped and nothing is rescheduled; the next kernel event
  // starts another.
  if (!socket) return;
  auto links = (*socket)->query(rtnl::linkDumpRequest());
  auto routes = (*socket)->query(rtnl::ipv4RouteDumpRequest());
  if (!links || !routes) {
    scheduleEvaluation();  // try again after another quiet period
    return;
  }
  const auto root = options_.sysfsNetRoot;
  const auto status = evaluatePath(parseAll<rtnl::LinkInfo>(*links, rtnl::parseLink),
                                   parseAll<rtnl::RouteInfo>(*routes, rtnl::parseRoute),
                                   [&root](const rtnl::LinkInfo& link) { return interfaceKindFromSysfs(root, link); },
                                   options_.excludedInterfaces);
  // reported_ lets the first result through even when it equals the default-constructed PathStatus
  // in last_.
  if (reported_ && status == last_) return;
  reported_ = true;
  last_ = status;
  if (callback_) callback_(status);
}

}  // namespace velun::platform

#pragma once
// A one-shot event that a coroutine awaits with a deadline: signal() wakes it early.
// Boost 1.74 has no awaitable operators, so a timer stands in for the event.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velun {

class DeadlineSignal {
 public:
  explicit DeadlineSignal(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // True when signalled before the deadline.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
    if (signalled_) co_return true;
    timer_.expires_after(limit);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return signalled_;
  }

  void signal() {
    signalled_ = true;
    timer_.cancel();
  }

  bool signalled() const { return signalled_; }

 private:
  boost::asio::steady_timer timer_;
  bool signalled_ = false;
};

}  // namespace velun

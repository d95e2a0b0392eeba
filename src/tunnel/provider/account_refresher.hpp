#pragma once
// The one account refresh after the tunnel first comes up: up to `attempts` requests,
// `interval` apart (the first after one interval), until one succeeds. The request
// answers on another thread; the answer is brought back to the event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace velun::tunnel {

class AccountRefresher : public std::enable_shared_from_this<AccountRefresher> {
 public:
  // One account request; reports whether the reply was a success.
  using Request = std::function<void(std::function<void(bool)>)>;

  AccountRefresher(boost::asio::any_io_executor executor, Request request, std::chrono::steady_clock::duration interval);

  void start(int attempts);
  void cancel();

 private:
  void attempt(int remaining);

  boost::asio::any_io_executor executor_;
  Request request_;
  std::chrono::steady_clock::duration interval_;
  boost::asio::steady_timer timer_;
  bool cancelled_ = false;
};

}  // namespace velun::tunnel

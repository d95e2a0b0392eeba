#pragma once
// The accept loop of the reference servers: takes connections until the acceptor is
// closed and hands each socket to `serve`. A failed accept (a descriptor table that
// is full, a connection reset before it was taken) skips that connection and pauses
// briefly, so that an error that persists cannot spin the event loop.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace velun::reference {

inline constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{50};

// `serve` is taken by reference and must outlive the loop: a named object in the
// caller's coroutine frame. (With g++ 12, a temporary lambda passed by value to a
// co_awaited coroutine corrupted the heap here.)
template <typename Serve>
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, const Serve& serve) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  while (acceptor.is_open()) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (!ec) {
      serve(std::move(socket));
      continue;
    }
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    boost::asio::steady_timer pause(acceptor.get_executor(), ACCEPT_ERROR_PAUSE);
    co_await pause.async_wait(redirect_error(use_awaitable, ec));
  }
}

}  // namespace velun::reference

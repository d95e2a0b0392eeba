/*
 * Retries one account request on a timer until it succeeds, the attempts run out or cancel() is
 * called. The request's answer is posted back to the executor before any further attempt is made.
 */
#include "tunnel/provider/account_refresher.hpp"

#include <boost/asio/post.hpp>

namespace velun::tunnel {

AccountRefresher::AccountRefresher(boost::asio::any_io_executor executor, Request request,
                                   std::chrono::steady_clock::duration interval)
    : executor_(executor), request_(std::move(request)), interval_(interval), timer_(executor) {}

void AccountRefresher::start(int attempts) { attempt(attempts); }

void AccountRefresher::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

void AccountRefresher::attempt(int remaining) {
  // Each failed answer arms the timer again, so requests are one interval after the previous
  // answer. For example, start(3) with three failures makes three requests.
  if (remaining <= 0 || !request_ || cancelled_) return;
  timer_.expires_after(interval_);
  // The callbacks hold only a weak pointer and check cancelled_, because cancel cannot recall a
  // request already sent.
  timer_.async_wait([weak = weak_from_this(), remaining](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (ec || !self || self->cancelled_) return;
    self->request_([weak, remaining, executor = self->executor_](bool success) {
      boost::asio::post(executor, [weak, remaining, success] {
        const auto again = weak.lock();
        if (!again || again->cancelled_ || success) return;
        again->attempt(remaining - 1);
      });
    });
  });
}

}  // namespace velun::tunnel

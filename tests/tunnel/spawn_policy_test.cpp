#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "core/base/spawn_policy.hpp"

namespace velun {
namespace {

namespace asio = boost::asio;

// A coroutine that throws after a suspension: the policy hears of it with the task's
// name, the event loop does not, and other work on the loop carries on.
TEST(FailurePolicy, ExceptionEndsTheCoroutineNotTheLoop) {
  asio::io_context io;
  std::vector<std::string> reasons;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        throw std::runtime_error("boom");
      },
      FailurePolicy("the test task", [&](const std::string& reason) { reasons.push_back(reason); }));
  asio::co_spawn(io, []() -> asio::awaitable<void> { throw 42; co_return; }, FailurePolicy("the odd task"));
  asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; },
                 FailurePolicy("the good task", [&](const std::string& reason) { reasons.push_back(reason); }));
  bool later = false;
  asio::post(io, [&] { later = true; });
  EXPECT_NO_THROW(io.run());
  EXPECT_TRUE(later);
  EXPECT_EQ(reasons, std::vector<std::string>{"the test task failed: boom"});
  EXPECT_EQ(describeException(std::make_exception_ptr(42)), "an exception of unknown type");
}

}  // namespace
}  // namespace velun

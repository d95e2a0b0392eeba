#pragma once
// Runs an io_context until a condition holds or a deadline passes: every wait in a
// test is bounded.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace velun::testing {

inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velun::testing

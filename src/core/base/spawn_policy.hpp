#pragma once
// The one completion handler for every coroutine started with co_spawn.
//
// An exception that ends a coroutine is logged with the task's name and handed to
// onFailure, which stops what the coroutine belongs to: a tunnel is cancelled (its kill
// switch keeps traffic blocked), a control connection is closed, a WebSocket fails
// over. The exception never reaches the event loop, so velund goes on serving.
// `asio::detached` drops exceptions silently and is not used for coroutines.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"

namespace velun {

inline std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

class FailurePolicy {
 public:
  using OnFailure = std::function<void(const std::string& reason)>;

  explicit FailurePolicy(std::string task, OnFailure onFailure = {})
      : task_(std::move(task)), onFailure_(std::move(onFailure)) {}

  void operator()(const std::exception_ptr& error) const {
    if (!error) return;
    const std::string reason = task_ + " failed: " + describeException(error);
    log::system("internal fault: ", reason);
    if (onFailure_) onFailure_(reason);
  }

 private:
  std::string task_;
  OnFailure onFailure_;
};

}  // namespace velun

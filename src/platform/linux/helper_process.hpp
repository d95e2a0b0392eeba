#pragma once
// Runs a helper program without blocking the event loop. `done` runs on `executor`
// with the outcome: no error for exit status 0, commandFailed for another status,
// timed_out when the helper outlived `deadline` (it is killed then), or the reason it
// could not start. A helper still running when the event loop goes away is killed.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace velun::platform {

void runHelperProcess(const boost::asio::any_io_executor& executor, const std::vector<std::string>& argv,
                      std::chrono::steady_clock::duration deadline, std::function<void(std::error_code)> done);

}  // namespace velun::platform

#include "core/records/log_line.hpp"

#include <atomic>

#include "core/base/log.hpp"

namespace velun {
namespace {

std::atomic<bool> muted{false};

}  // namespace

// The lines themselves are written by the one log facility (core/base/log.hpp); only
// the muting of these two is their own.
void printLine(std::string_view line) {
  if (!muted.load(std::memory_order_relaxed)) log::detail::writeLine(stdout, line, {});
}
void systemLogLine(std::string_view line) {
  if (!muted.load(std::memory_order_relaxed)) log::detail::writeLine(stderr, line, {});
}
void setLogLinesMuted(bool value) { muted.store(value, std::memory_order_relaxed); }

}  // namespace velun

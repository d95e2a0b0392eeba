#include "core/records/log_line.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace velun {
namespace {

std::atomic<bool> muted{false};

void writeLine(std::FILE* stream, std::string_view line) {
  if (muted.load(std::memory_order_relaxed)) return;
  // One write per line keeps lines of concurrent threads whole.
  std::string buffer(line);
  buffer.push_back('\n');
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}

}  // namespace

void printLine(std::string_view line) { writeLine(stdout, line); }
void systemLogLine(std::string_view line) { writeLine(stderr, line); }
void setLogLinesMuted(bool value) { muted.store(value, std::memory_order_relaxed); }

}  // namespace velun

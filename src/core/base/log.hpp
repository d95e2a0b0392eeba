#pragma once
// One plain line per event, no levels. Lifecycle events go to the system log
// (standard error, which journald files under the unit); per-packet and transport
// diagnostics go to standard output. Each line is written with one call, so lines of
// different threads never interleave.
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace velun::log {

namespace detail {
inline std::atomic<bool>& diagnosticsMuted() {
  static std::atomic<bool> muted{false};
  return muted;
}
inline std::atomic<bool>& systemMuted() {
  static std::atomic<bool> muted{false};
  return muted;
}

inline void writeLine(std::FILE* stream, std::string_view message, std::string_view value) {
  std::string line;
  line.reserve(message.size() + value.size() + 1);
  line.append(message).append(value).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}
}  // namespace detail

// Lifecycle lines ("startTunnel", "Handshake Failed!", ...).
inline void system(std::string_view message, std::string_view value = {}) {
  if (!detail::systemMuted().load(std::memory_order_relaxed)) detail::writeLine(stderr, message, value);
}

// Diagnostics ("encryption error: ", "Did receive, size: ", ...); a command-line tool
// whose standard output is its result mutes them.
inline void out(std::string_view message, std::string_view value = {}) {
  if (!detail::diagnosticsMuted().load(std::memory_order_relaxed)) detail::writeLine(stdout, message, value);
}

inline void muteDiagnostics(bool muted) { detail::diagnosticsMuted().store(muted, std::memory_order_relaxed); }

// A command-line tool prints its own results and errors; the library's lifecycle
// lines would only repeat them.
inline void muteSystemLines(bool muted) { detail::systemMuted().store(muted, std::memory_order_relaxed); }

}  // namespace velun::log

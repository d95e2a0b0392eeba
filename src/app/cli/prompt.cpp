/*
 * Reads one line of user input after printing a label, optionally with the terminal's echo turned
 * off. EchoOff switches echo off on standard input when built and restores the saved terminal
 * modes when destroyed, so echo comes back even if reading fails; promptLine uses it only when
 * reading from std::cin.
 */
#include "app/cli/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace velun::cli {
namespace {

// Turns echo off on standard input for its lifetime.
class EchoOff {
 public:
  EchoOff() {
    // When standard input is not a terminal this fails, active_ stays false, and the destructor
    // leaves the terminal alone.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> promptLine(std::istream& in, std::ostream& out, const std::string& label, bool hidden) {
  out << label << std::flush;
  std::string line;
  bool read = false;
  // EchoOff acts on STDIN_FILENO, so hiding only makes sense when the stream is std::cin.
  if (hidden && &in == &std::cin) {
    const EchoOff echoOff;
    read = static_cast<bool>(std::getline(in, line));
    // The user's Enter was not echoed, so the newline is written here to move the next output
    // down.
    out << "\n";
  } else {
    read = static_cast<bool>(std::getline(in, line));
  }
  if (!read) return std::nullopt;
  // Drops one trailing carriage return so CRLF input gives the same text as LF input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace velun::cli

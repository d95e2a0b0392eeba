/*
 * Turns error codes, velund's refusals and status numbers into sentences for the user. plainError
 * sends a refusal to plainFailure, socket-level errors to serviceUnreachableMessage, and any other
 * error to its own system message. plainFailure checks the raw text against FAILURES by substring
 * and otherwise falls back to reasonWords. sentence() finishes any free text: it trims trailing
 * space, capitalises the first letter and adds a final full stop.
 */
#include "app/core/user_messages.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace velun::app {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// For example, "timed out  " becomes "Timed out.". A text of only whitespace becomes empty and
// gets no full stop.
std::string sentence(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  if (text.empty()) return text;
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

// The first pattern found decides; the order puts the specific before the general.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> FAILURES = {{
    {"no answer from the relays", "The relay did not answer in time. Check that this computer is online, or choose "
                                  "another entry relay, and connect again."},
    {"no server hello", "The relay did not answer in time. Check that this computer is online, or choose another "
                        "entry relay, and connect again."},
    {"ExitRelayError", "The exit relay did not accept the connection. Choose another exit location and connect again."},
    {"entry relay unreachable", "Velun could not reach the entry relay. Check that this computer is online, or choose "
                                "another entry relay or Transfer Protocol, and connect again."},
    {"UDP Failed", "Velun could not reach the entry relay over UDP. Choose WSS as the Transfer Protocol in the "
                   "settings, or another entry relay, and connect again."},
    {"WebSocket failed", "Velun could not reach the entry relay over WSS. Choose UDP as the Transfer Protocol in the "
                         "settings, or another entry relay, and connect again."},
    {"protocol is not one the tunnel supports", "The relay offers no transport Velun can use. Choose another Transfer "
                                                "Protocol in the settings, or another entry relay."},
    {"no usable address", "The relay's address cannot be used. Refresh the relays and choose another entry relay."},
    {"has no relay address", "The relay's address cannot be used. Refresh the relays and choose another entry relay."},
    {"client token", "The sign-in is no longer valid. Refresh the relays (or sign in again) and connect again."},
    {"network settings cannot be applied", "Velun could not set up this computer's network for the tunnel. The "
                                           "service's log says why: journalctl -u velund"},
    {"assigned no client id", "The relay did not complete the connection. Connect again, or choose another entry relay."},
    {"session keys", "The relay did not complete the connection. Connect again, or choose another entry relay."},
    {"shared settings", "Velun cannot read its settings. Check that you are a member of the group velun."},
}};

}  // namespace

std::string serviceUnreachableMessage(std::error_code error, const std::string& groupAdvice) {
  // Group advice takes precedence over whatever the error code says.
  if (!groupAdvice.empty()) return "Velun cannot talk to its service: " + sentence(groupAdvice);
  if (error == std::errc::timed_out) {
    return "The Velun service does not answer. Restart it as root with: systemctl restart velund";
  }
  // Any other error, such as a missing socket or a refused connection, is reported as the service
  // not running.
  return std::string(SERVICE_NOT_RUNNING);
}

std::string plainFailure(std::string_view raw) {
  // Matching is case-sensitive and follows the array order, so the first pattern found wins.
  for (const auto& [pattern, text] : FAILURES) {
    if (contains(raw, pattern)) return std::string(text);
  }
  const std::string words = reasonWords(raw);
  // With no pattern and no words left, the result is empty rather than a sentence. For example,
  // raw EntryRelayError("bad key") becomes "Connecting failed: Bad key.".
  return words.empty() ? std::string() : "Connecting failed: " + sentence(words);
}

std::string plainError(std::error_code error, std::string_view refusal) {
  if (!refusal.empty()) return plainFailure(refusal);
  // These errors mean the socket is missing, refused, silent or dropped, so they count as the
  // service being unreachable.
  if (error == std::errc::no_such_file_or_directory || error == std::errc::connection_refused ||
      error == std::errc::timed_out || error == std::errc::connection_reset || error == std::errc::broken_pipe) {
    return serviceUnreachableMessage(error);
  }
  if (error == std::errc::permission_denied) {
    return "Velun cannot talk to its service: only root and members of the group velun may use Velun.";
  }
  // This is the last resort: the system's own text for the code, made into a sentence.
  return sentence(error.message());
}

std::string reasonWords(std::string_view reason) {
  // Kind("message") -> message
  const std::size_t open = reason.find("(\"");
  if (open != std::string_view::npos && reason.ends_with("\")")) {
    const std::string_view kind = reason.substr(0, open);
    // A prefix that is empty or contains a space is not treated as a type name, so a text like
    // failed ("x") is kept as it is.
    const bool name = !kind.empty() && kind.find(' ') == std::string_view::npos;
    if (name) reason = reason.substr(open + 2, reason.size() - open - 4);
  }
  return std::string(reason);
}

std::string statusHeadline(int status, const nlohmann::json& details) {
  // Gives "" when details is not an object, the key is missing, or the value is not a string.
  const auto text = [&details](const char* key) {
    const auto it = details.is_object() ? details.find(key) : details.end();
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto it = details.is_object() ? details.find("blocking") : details.end();
  // The kill-switch note appears only when "blocking" is present and is literally true.
  const bool blocking = it != details.end() && it->is_boolean() && it->get<bool>();
  std::string headline;
  switch (status) {
    case 0: headline = "Not set up yet"; break;
    case 1: headline = "Disconnected"; break;
    case 2: headline = "Connecting…"; break;
    // Connected returns directly, so the blocking note is never added to it.
    case 3: return "Connected";
    case 4: {
      const std::string reason = reasonWords(text("reason"));
      // Only the message inside the reason is shown. An empty reason gives the bare
      // "Reconnecting…".
      headline = reason.empty() ? "Reconnecting…" : "Reconnecting: " + reason;
      break;
    }
    case 5: headline = "Disconnecting…"; break;
    // Covers any status number outside 0 to 5.
    default: headline = "Unknown state"; break;
  }
  if (blocking) headline += " — internet traffic is blocked until Velun connects";
  return headline;
}

std::string pingText(std::int64_t milliseconds) {
  // A negative value means there is no measurement, so nothing is shown.
  if (milliseconds < 0) return {};
  // Zero is shown as under one millisecond instead of "0 ms".
  if (milliseconds == 0) return "< 1 ms";
  return std::to_string(milliseconds) + " ms";
}

}  // namespace velun::app

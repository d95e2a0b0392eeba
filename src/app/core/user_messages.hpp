#pragma once
// What the apps tell the user, in sentences that say what happened and what to do.
// Raw texts from velund and the tunnel ("EntryRelayError(\"...\")", "No such file or
// directory") are mapped here; both apps show these words, never the raw ones alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velun::app {

inline constexpr std::string_view SERVICE_NOT_RUNNING =
    "The Velun service is not running. Start it as root with: systemctl start velund";

// velund cannot be reached: why, and what to do. `groupAdvice` (from group_access)
// replaces the advice when the user is refused the socket.
std::string serviceUnreachableMessage(std::error_code error, const std::string& groupAdvice = {});

// A failure as velund or the tunnel reported it, as a sentence with what to do.
std::string plainFailure(std::string_view raw);

// A failed request of the app core (connect, disconnect): `refusal` is velund's own
// words when it refused.
std::string plainError(std::error_code error, std::string_view refusal = {});

// The state in words: "Connected", "Connecting…", "Reconnecting: no answer from the
// relays", "Disconnecting…", "Disconnected", with the kill switch's block when velund
// reports one ("blocking").
std::string statusHeadline(int status, const nlohmann::json& details);

// Why velund is reasserting, without the error's type name: "EntryRelayError(\"x\")" is "x".
std::string reasonWords(std::string_view reason);

// "< 1 ms" for 0, "23 ms"; empty for a negative value.
std::string pingText(std::int64_t milliseconds);

}  // namespace velun::app

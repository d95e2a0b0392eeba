#pragma once
// Relay addresses travel scrambled: a stored address y1.y2...yn stands for
// (y1 ^ m).(y1 ^ y2)...(y(n-1) ^ yn) with the one-byte mask m below. The dispatcher
// scrambles with scrambleRelayAddress, the client unscrambles with relayAddress.
#include <cstdint>
#include <string>
#include <string_view>

namespace velun {

inline constexpr std::uint8_t RELAY_ADDRESS_MASK = 0x5A;

// Components that are empty or not a decimal integer count as 0.
std::string relayAddress(std::string_view scrambled);
std::string scrambleRelayAddress(std::string_view plain);

}  // namespace velun

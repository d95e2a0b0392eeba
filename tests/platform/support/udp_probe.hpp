#pragma once
// Plain UDP sockets for the namespace tests: a datagram sent to an address, and one
// received within a time limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/unique_fd.hpp"

namespace velun::testing {

// A UDP socket bound to address:port (port 0: any), or an invalid one.
platform::UniqueFd udpSocket(const char* address, std::uint16_t port);
// True when the whole payload was sent.
bool sendTo(int fd, const char* address, std::uint16_t port, std::string_view payload);
// The next datagram, or empty when none came within timeoutMs.
std::string receive(int fd, int timeoutMs);

}  // namespace velun::testing

/*
 * Thin POSIX helpers that let the namespace tests bind a UDP socket, send one datagram and wait
 * for one with a time limit. Each call builds its IPv4 address from a dotted string and a port
 * through the shared helper.
 */
#include "support/udp_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace velun::testing {
namespace {

// The address is zero-initialised so sin_zero and any field not set here stay zero. The port is
// stored in network byte order.
sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
  return socketAddress;
}

}  // namespace

platform::UniqueFd udpSocket(const char* address, std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = ipv4(address, port);
  // When bind fails, a default UniqueFd is returned in place of the bound descriptor, so callers
  // only need to test it for validity.
  if (::bind(fd.get(), static_cast<const sockaddr*>(static_cast<const void*>(&local)), sizeof local) != 0) return {};
  return fd;
}

bool sendTo(int fd, const char* address, std::uint16_t port, std::string_view payload) {
  const sockaddr_in remote = ipv4(address, port);
  return ::sendto(fd, payload.data(), payload.size(), 0, static_cast<const sockaddr*>(static_cast<const void*>(&remote)),
                  sizeof remote) == static_cast<ssize_t>(payload.size());
}

std::string receive(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  // poll returns 1 only when this single descriptor is readable. A timeout (0) or an error (-1)
  // gives an empty string, and so does recv returning 0 or -1. A UDP datagram longer than the
  // 2048-byte buffer is cut to the buffer size by recv.
  if (::poll(&entry, 1, timeoutMs) != 1) return {};
  char buffer[2048];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace velun::testing

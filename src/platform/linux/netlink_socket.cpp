/*
 * Sends rtnetlink requests over a libmnl socket and collects the answers. Each request is copied
 * and stamped with a fresh sequence number and the socket's port id, so that mnl_cb_run accepts
 * only the matching replies. execute reads until the kernel's acknowledgement. query keeps each
 * reply message whole, and for a dump reads until the end-of-dump message. Every receive is
 * bounded by SO_RCVTIMEO, so a silent kernel turns into netlinkTimeout instead of a hang.
 */
#include "platform/linux/netlink_socket.hpp"

#include <net/if.h>
// <net/if.h> must come before the <linux/*> headers.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/linux/platform_error.hpp"

namespace velun::platform {
namespace {

constexpr std::size_t kReceiveBufferSize = 32768;

// Copies each reply message whole, using its nlmsg_len, into the vector that query passes as
// callback data.
int collect(const nlmsghdr* header, void* data) {
  auto* out = static_cast<std::vector<Bytes>*>(data);
  const auto* bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(header));
  out->emplace_back(bytes, bytes + header->nlmsg_len);
  return MNL_CB_OK;
}

std::error_code receiveError() {
  // With SO_RCVTIMEO set, an expired receive fails with EAGAIN/EWOULDBLOCK; that is reported as
  // netlinkTimeout rather than as a system error.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return PlatformErrc::netlinkTimeout;
  return lastSystemError();
}

}  // namespace

Result<std::unique_ptr<NetlinkSocket>> NetlinkSocket::open(std::chrono::milliseconds replyTimeout) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return lastSystemError();
  // MNL_SOCKET_AUTOPID lets the kernel choose the port id; the constructor reads it back.
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    const auto error = lastSystemError();
    mnl_socket_close(socket);
    return error;
  }
  timeval timeout{};
  // The timeout is split into seconds and microseconds: 2500 ms becomes 2 s plus 500000 µs.
  timeout.tv_sec = static_cast<time_t>(replyTimeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((replyTimeout.count() % 1000) * 1000);
  ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Extended acknowledgements would only add text we do not read.
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(socket));
}

NetlinkSocket::NetlinkSocket(mnl_socket* socket) : socket_(socket), portId_(mnl_socket_get_portid(socket)) {
  // Sequence numbers start from the current time and increase by one per request.
  sequence_ = static_cast<unsigned>(std::time(nullptr));
}

NetlinkSocket::~NetlinkSocket() { mnl_socket_close(socket_); }

Bytes NetlinkSocket::numbered(ByteView request) {
  Bytes message(request.begin(), request.end());
  // A request shorter than a netlink header is sent unchanged and unnumbered.
  if (message.size() >= sizeof(nlmsghdr)) {
    ++sequence_;
    std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence_, sizeof sequence_);
    std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_pid), &portId_, sizeof portId_);
  }
  return message;
}

std::error_code NetlinkSocket::execute(ByteView request) {
  const Bytes message = numbered(request);
  if (mnl_socket_sendto(socket_, message.data(), message.size()) < 0) return lastSystemError();
  alignas(8) unsigned char buffer[kReceiveBufferSize];
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
    if (n < 0) return receiveError();
    // No callback is given because only the acknowledgement matters. A kernel refusal or a reply
    // with a foreign sequence number makes mnl_cb_run set errno and return MNL_CB_ERROR.
    const int result = mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence_, portId_, nullptr, nullptr);
    if (result == MNL_CB_ERROR) return lastSystemError();
    // Any other result (more messages expected) reads again.
    if (result == MNL_CB_STOP) return {};
  }
}

Result<std::vector<Bytes>> NetlinkSocket::query(ByteView request) {
  const Bytes message = numbered(request);
  std::uint16_t flags = 0;
  if (message.size() >= sizeof(nlmsghdr)) {
    // The flags are copied out with memcpy because the copied buffer carries no alignment
    // guarantee for a header.
    std::memcpy(&flags, message.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof flags);
  }
  const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (mnl_socket_sendto(socket_, message.data(), message.size()) < 0) return lastSystemError();
  std::vector<Bytes> replies;
  alignas(8) unsigned char buffer[kReceiveBufferSize];
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer, sizeof buffer);
    if (n < 0) return receiveError();
    const int result = mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence_, portId_, collect, &replies);
    if (result == MNL_CB_ERROR) return lastSystemError();
    // A request that is not a dump returns after the first receive; a dump loops until mnl_cb_run
    // reports the done message.
    if (result == MNL_CB_STOP || !dump) return replies;
  }
}

}  // namespace velun::platform

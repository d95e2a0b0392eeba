// The size bound on an answer, against a plain HTTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/dispatcher/http_transfer.hpp"

namespace velun {
namespace {

// Serves one answer of the given body length to each of `count` connections.
class OneShotServer {
 public:
  // Binds to loopback with port zero, left so by the value-initialised address, so the kernel
  // picks a free port; getsockname then reads that port back for url().
  OneShotServer(std::size_t bodyLength, int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Connections are served one after another on a single thread; bodyLength and count are
    // captured by value, and this is captured for listener_.
    thread_ = std::thread([this, bodyLength, count] {
      for (int i = 0; i < count; ++i) {
        const int client = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, which ends the loop even if
        // fewer than count clients came.
        if (client < 0) return;
        char buffer[4096];
        std::string request;
        // Reads until the blank line that ends the headers, so the whole request is taken before
        // answering; a client close or read error stops reading but still gets the answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(client, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyLength) +
                                   "\r\nConnection: close\r\n\r\n" + std::string(bodyLength, 'a');
        std::size_t sent = 0;
        while (sent < answer.size()) {
          // MSG_NOSIGNAL makes a client that hangs up early, for instance after refusing an
          // oversized body, produce a send error rather than SIGPIPE; the loop stops at the first
          // failure.
          const ssize_t wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (wrote <= 0) break;
          sent += static_cast<std::size_t>(wrote);
        }
        ::close(client);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpTransfer, AnswerLargerThanTheBoundIsRefusedNotBuffered) {
  // 256 × 1024 = 262144 bytes; the lengths tried are exactly the bound, one byte over it, and
  // eight times it.
  constexpr std::size_t kBound = 256 * 1024;
  const std::atomic<bool> cancelled{false};
  for (const std::size_t length : {kBound, kBound + 1, 8 * kBound}) {
    SCOPED_TRACE(length);
    OneShotServer server(length, 1);
    HttpTransferRequest request;
    request.url = server.url();
    request.timeout = std::chrono::seconds(10);
    request.maxBodySize = kBound;
    const HttpTransferResult result = performTransfer(request, {}, cancelled);
    // A body equal to the bound is still accepted; only a larger one is refused.
    if (length <= kBound) {
      ASSERT_FALSE(result.error.has_value()) << *result.error;
      EXPECT_EQ(result.body->size(), length);
    } else {
      EXPECT_TRUE(result.tooLarge);
      EXPECT_FALSE(result.body.has_value());
    }
  }
}

}  // namespace
}  // namespace velun

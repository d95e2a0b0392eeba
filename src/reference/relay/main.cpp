// velun-relay: the reference entry and exit relay.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <exception>
#include <iostream>

#include "reference/relay/relay_options.hpp"

// Parses options, starts the relay service and runs the io_context until SIGINT or SIGTERM. Exit
// code is 2 for option errors, 1 when starting throws, and 0 after a normal stop.
int main(int argc, char** argv) {
  using namespace velun::reference;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = parseRelayOptions(arguments);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "velun-relay: " << *error << "\n" << RELAY_USAGE;
    return 2;
  }
  const RelayOptions& options = std::get<RelayOptions>(parsed);
  if (options.help) {
    std::cout << RELAY_USAGE;
    return 0;
  }

  boost::asio::io_context io;
  std::shared_ptr<RelayService> relay;
  try {
    relay = RelayService::start(io.get_executor(), options.config);
  } catch (const std::exception& e) {
    std::cerr << "velun-relay: " << e.what() << "\n";
    return 1;
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled rather than a signal arriving, so nothing is stopped.
    if (ec) return;
    // The relay is stopped first; io.stop then makes run return even if work is still queued.
    relay->stop();
    io.stop();
  });

  const char* role = options.config.role == RelayRole::entry ? "entry"
                     : options.config.role == RelayRole::exit ? "exit"
                                                              : "both";
  const std::string tun = relay->exitTunnelName();
  // Printed once, after start has bound the ports; the tun field appears only when the exit tunnel
  // name is non-empty.
  std::printf("velun-relay ready role=%s udp=%u wss=%u link=%u%s%s\n", role, relay->udpPort(), relay->wssPort(),
              relay->linkPort(), tun.empty() ? "" : " tun=", tun.c_str());
  // Flushed so the line is seen at once when stdout is a pipe.
  std::fflush(stdout);
  io.run();
  std::printf("velun-relay stopped\n");
  return 0;
}

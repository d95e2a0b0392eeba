#pragma once
// The reference relay as one object on an Asio executor: the entry role (UDP port and
// secure WebSocket endpoint "/velunvpn"), the exit role, and the link between them.
//
// Usage in a client test (both roles in this process, loopback, test PKI):
//
//   boost::asio::io_context io;
//   auto config = RelayServiceConfig::forTests(TestPki::directory());
//   config.exit.countryCode = "DE"; config.exit.regionCode = 2;  // must match selectedServer
//   config.entry.faults.reverseFragments = true;                 // any fault switch
//   auto relay = RelayService::start(io.get_executor(), config);  // throws on setup errors
//   connector.udpPort = relay->udpPort();
//   connector.wssPort = relay->wssPort();
//   connector.publicKey = PublicKey(TestPki::readBytes("entry-relay.pub.der"));
//   ... run the client's handshake on io ...
//   RelayObservations seen = relay->observations();   // a copy, safe from any thread
//   auto keys = seen.keyBlocksOf(result.clientId);     // both roles' blocks for that client
//   EXPECT_EQ(keys->entryKey, result.velunSessionKey1);
//   EXPECT_EQ(keys->exitKey, result.velunSessionKey2);
//   relay->stop();
//
// The exit role forwards its clients' packets to a TUN device when it has one
// (exitTunName; tests give an in-memory flow as exitFlow) and sends what the device
// gives back to the client of its destination address; without one it counts the
// clients' packets and drops them.
//
// All state lives on one strand of the executor; observations() and the port getters
// may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "reference/relay/core/entry_relay.hpp"
#include "reference/relay/core/exit_relay.hpp"
#include "platform/linux/packet_flow.hpp"
#include "reference/relay/relay_pki.hpp"

namespace velun::reference {

enum class RelayRole { entry, exit, both };

struct RelayServiceConfig {
  RelayRole role = RelayRole::both;
  boost::asio::ip::address bindAddress = boost::asio::ip::make_address("127.0.0.1");
  std::uint16_t udpPort = 0;  // entry: the clients' UDP port; 0 picks a free one
  std::uint16_t wssPort = 0;  // entry: the WebSocket port; 0 picks a free one
  bool wssEnabled = true;
  // Role entry alone: the exit role's link address. Role exit alone: the link's own
  // port (0 picks one). Role both uses an in-process link.
  std::optional<boost::asio::ip::udp::endpoint> exitLink;
  std::uint16_t linkPort = 0;
  RelayPkiFiles pki;
  // The exit role's TUN device, by name or template ("velunx%d"); the caller gives
  // it an address, a route to the clients' network and NAT.
  std::optional<std::string> exitTunName;
  // Instead of a TUN device: a flow the caller owns (tests), used on the relay's strand.
  std::shared_ptr<platform::PacketFlow> exitFlow;
  EntryConfig entry;  // faults in entry.faults
  ExitConfig exit;    // faults in exit.faults; countryCode, regionCode, exitRelays, "esca"

  // Both roles on 127.0.0.1 with free ports and the files of the test PKI.
  static RelayServiceConfig forTests(const std::filesystem::path& pkiDirectory);
};

struct RelayObservations {
  EntryCounters entry;
  ExitCounters exit;
  EntryRecords entryRecords;
  ExitRecords exitRecords;
  std::size_t entrySessions = 0;
  std::size_t exitSessions = 0;

  struct KeyBlocks {
    VelunSessionKey entryKey;  // as the client must hold it
    VelunSessionKey exitKey;
  };
  // The latest handshake of that client id seen by both roles.
  std::optional<KeyBlocks> keyBlocksOf(std::int32_t clientId) const;
  const EntryHandshake* lastEntryHandshake() const;
  const ExitHandshake* lastExitHandshake() const;
};

class RelayService {
 public:
  // Binds and starts everything; throws std::runtime_error or boost::system::system_error
  // when a file, key or port is unusable.
  static std::shared_ptr<RelayService> start(boost::asio::any_io_executor executor, RelayServiceConfig config);
  virtual ~RelayService() = default;

  virtual std::uint16_t udpPort() const = 0;   // 0 without the entry role
  virtual std::uint16_t wssPort() const = 0;   // 0 without the WebSocket endpoint
  virtual std::uint16_t linkPort() const = 0;  // the UDP link's local port, 0 in process
  virtual std::string exitTunnelName() const = 0;  // the exit's TUN device, empty without one
  virtual RelayObservations observations() const = 0;
  // Closes every socket and the WebSocket endpoint; runs on the strand (posted when
  // called from another thread).
  virtual void stop() = 0;
};

}  // namespace velun::reference

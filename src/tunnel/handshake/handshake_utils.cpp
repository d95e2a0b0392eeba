/*
 * Runs the UDP handshake with the entry relay. performHandshake reads the shared settings, opens a
 * UDP socket connected to the relay and spawns receiveLoop. It sends the first step and then waits
 * in awaitWithRetries, resending on silence until the deadline. The loop and the waiter share an
 * Exchange through a shared_ptr: whichever of them settles the outcome stores a result or failure
 * and signals done. Every failure becomes HandshakeError::sessionIsNull, with the reason kept in
 * lastFailure_.
 */
#include "tunnel/handshake/handshake_utils.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/base/log.hpp"
#include "core/base/spawn_policy.hpp"
#include "tunnel/handshake/deadline_signal.hpp"
#include "tunnel/handshake/key_log.hpp"
#include "tunnel/handshake/udp_handshake.hpp"

namespace velun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The buffer is large enough for any UDP datagram, so none is truncated.
constexpr std::size_t kMaxDatagram = 65536;

// What the receive loop and performHandshake share; the loop may outlive the call.
struct Exchange {
  Exchange(const asio::any_io_executor& executor, UdpHandshake::Config config)
      : socket(executor), done(executor), machine(std::move(config)) {}
  udp::socket socket;
  DeadlineSignal done;
  UdpHandshake machine;
  std::optional<HandshakeResult> result;
  std::optional<ConnectionError> failure;
};

asio::awaitable<void> sendAll(Exchange& exchange, std::vector<Bytes>& datagrams) {
  for (const Bytes& datagram : datagrams) {
    boost::system::error_code ec;
    co_await exchange.socket.async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ec));
    // A send error is only logged; the remaining datagrams are still sent, and the exchange is not
    // failed.
    log::out(ec ? ec.message() : "Message sent.");
  }
}

// Applies one step of the exchange: sends what it asks, settles the outcome.
asio::awaitable<void> apply(Exchange& exchange, UdpHandshake::Step step) {
  co_await sendAll(exchange, step.send);
  // A result takes precedence over a failure. A step with neither leaves done unsignalled, and the
  // wait goes on.
  if (step.result) {
    exchange.result = std::move(step.result);
    exchange.done.signal();
  } else if (step.failure) {
    exchange.failure = std::move(step.failure);
    exchange.done.signal();
  }
}

asio::awaitable<void> receiveLoop(std::shared_ptr<Exchange> exchange) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  while (!exchange->done.signalled()) {
    boost::system::error_code ec;
    const std::size_t size =
        co_await exchange->socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Once done is signalled, performHandshake closes the socket, and the aborted receive ends
    // quietly instead of counting as a failure.
    if (exchange->done.signalled() || ec == asio::error::operation_aborted) co_return;
    log::out("message received");
    if (ec) {
      // An ICMP unreachable surfaces here: the relay is not there, no answer will come.
      log::out(ec.message());
      exchange->failure = ConnectionError{ConnectionError::Kind::EntryRelayError, "entry relay unreachable: " + ec.message()};
      exchange->done.signal();
      co_return;
    }
    // Empty datagrams are ignored.
    if (size == 0) continue;
    log::out("Did receive, size: ", std::to_string(size));
    co_await apply(*exchange, exchange->machine.onDatagram(ByteView(buffer.data(), size)));
  }
}

// Waits for the outcome until the deadline; each pause without one sends again.
asio::awaitable<bool> awaitWithRetries(Exchange& exchange, const HandshakeOptions& options) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.deadline;
  // The floor of 10 ms keeps a zero firstRetry from spinning. With the defaults (10 s deadline,
  // 500 ms first retry, 1 s max retry), resends happen at about 0.5 s, 1.5 s, 2.5 s and so on, up
  // to about 9.5 s.
  Clock::duration pause = std::max<Clock::duration>(options.firstRetry, std::chrono::milliseconds(10));
  while (true) {
    const Clock::time_point now = Clock::now();
    // The outcome may have been settled just before the deadline, so the signal is checked rather
    // than assuming a timeout.
    if (now >= deadline) co_return exchange.done.signalled();
    if (co_await exchange.done.wait(std::min(pause, deadline - now))) co_return true;
    // A wait that ran into the deadline gives up without one more resend.
    if (Clock::now() >= deadline) co_return false;
    log::out("no answer yet: sending again");
    co_await apply(exchange, exchange.machine.retry());
    // The resend step can itself settle the outcome, for example by producing a failure.
    if (exchange.done.signalled()) co_return true;
    pause = std::min(pause * 2, options.maxRetry);
  }
}

}  // namespace

HandshakeUtils::HandshakeUtils(asio::any_io_executor executor, ClientTokenData clientTokenData, VPNType vpnType,
                               ConnectorData connectorData, std::shared_ptr<Common> common, HandshakeOptions options)
    : executor_(std::move(executor)),
      clientTokenData_(std::move(clientTokenData)),
      vpnType_(vpnType),
      connectorData_(std::move(connectorData)),
      common_(std::move(common)),
      options_(std::move(options)) {}

asio::awaitable<Result<HandshakeResult>> HandshakeUtils::performHandshake() {
  // The reset makes lastFailure() describe only this call.
  lastFailure_.reset();
  const auto failWith = [this](ConnectionError error) -> Result<HandshakeResult> {
    log::system("handshake with the relays failed: ", error.description());
    lastFailure_ = std::move(error);
    return HandshakeError::sessionIsNull;
  };

  const std::optional<udp::endpoint> endpoint = relayUdpEndpoint(connectorData_);
  if (!endpoint) {
    co_return failWith({ConnectionError::Kind::EntryRelayError, "the entry relay has no usable address or UDP port"});
  }
  Result<std::string> installationId = common_->deviceIdentifier();
  Result<bool> obfuscate = common_->obfuscateVelunPacketHeader();
  Result<std::string> appVersion = Common::appVersionCode();
  // Any one of the three settings failing to read aborts the handshake before a socket is opened.
  if (!installationId || !obfuscate || !appVersion) {
    co_return failWith({ConnectionError::Kind::OtherConnectionError, "the shared settings cannot be read"});
  }

  UdpHandshake::Config config{clientTokenData_, connectorData_, *installationId, *obfuscate, *appVersion,
                              common_.get(), vpnType_};
  auto exchange = std::make_shared<Exchange>(executor_, std::move(config));
  boost::system::error_code ec;
  exchange->socket.open(endpoint->protocol(), ec);
  // prepareSocket runs after open and before connect, so whatever it sets on the descriptor
  // already applies to the connect.
  if (!ec && options_.prepareSocket) options_.prepareSocket(exchange->socket.native_handle());
  // Connecting the UDP socket fixes the peer for async_send and async_receive, and lets ICMP
  // errors reach the receive loop.
  if (!ec) exchange->socket.connect(*endpoint, ec);
  if (ec) co_return failWith({ConnectionError::Kind::EntryRelayError, "UDP Failed: " + ec.message()});
  log::out("UDP Connected");

  // The loop starts before the first datagram is sent, so an early reply is read. If the loop
  // fails, the policy records the reason and ends the wait.
  asio::co_spawn(executor_, receiveLoop(exchange), FailurePolicy("the handshake's receive loop", [exchange](const std::string& reason) {
    exchange->failure = ConnectionError{ConnectionError::Kind::OtherConnectionError, reason};
    exchange->done.signal();
  }));
  co_await apply(*exchange, exchange->machine.start());
  const bool settled = co_await awaitWithRetries(*exchange, options_);
  // The connection goes away whatever the outcome; the receive loop ends with it.
  exchange->done.signal();
  exchange->socket.close(ec);
  log::out("UDP cancelled");

  // Without a signal by the deadline, this is a timeout. Otherwise a failure wins, and the absence
  // of a failure means a result was stored.
  if (!settled) co_return failWith({ConnectionError::Kind::EntryRelayError, "no answer from the relays in time"});
  if (exchange->failure) co_return failWith(std::move(*exchange->failure));
  storeHandshakeSettings(*common_, *exchange->result);
  co_return std::move(*exchange->result);
}

std::optional<udp::endpoint> relayUdpEndpoint(const ConnectorData& connector) {
  // Port 0 passes this check; only negative ports and ports above 65535 are rejected.
  if (!connector.geoInfo || connector.udpPort < 0 || connector.udpPort > 65535) return std::nullopt;
  const std::optional<std::string> host = connector.geoInfo->relayAddress();
  if (!host) return std::nullopt;
  boost::system::error_code ec;
  // The relay address must be a literal IP address; no name lookup is done.
  const asio::ip::address address = asio::ip::make_address(*host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, static_cast<std::uint16_t>(connector.udpPort));
}

void storeHandshakeSettings(Common& common, const HandshakeResult& result) {
  appendKeyLog(result);
  // The return values of setText and setBoolean are discarded. A false enforce flag leaves any
  // stored isAutoReconnect unchanged.
  if (result.exitCountryCode) (void)common.setText("clientCountryCode", *result.exitCountryCode);
  if (result.enforceSwitchConnectionEveryFewMinutes) (void)common.setBoolean("isAutoReconnect", true);
}

}  // namespace velun

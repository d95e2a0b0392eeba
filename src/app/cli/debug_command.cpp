// velun debug handshake: one handshake against the relay a connector describes, for
// operators and support. Trusts the certificate named by VELUN_CA_CERT (or the
// installed one), uses the settings of VELUN_SETTINGS_DB, and prints the outcome, the
// client id, the exit country and the time taken. VELUN_KEYLOGFILE, when set, receives
// the key blocks for packet analysis.
#include <utility>  // boost/asio/awaitable.hpp needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <ostream>

#include "app/cli/arguments.hpp"
#include "app/cli/command_table.hpp"
#include "core/trust/certificate_utils.hpp"
#include "tunnel/handshake/handshake_utils.hpp"
#include "tunnel/handshake/handshake_utils_ws.hpp"

namespace velun::cli {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives nullopt, while an empty
// file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

int runDebug(CliContext& context) {
  std::string error;
  const auto args = Arguments::parse(context.words, {{"--connector", "--token", "--protocol"}, {}}, error);
  // Needs exactly one positional word, handshake, and both file options. A parse error is printed
  // as it is; any other wrong shape prints the usage line.
  if (!args || args->positional() != std::vector<std::string>{"handshake"} || !args->option("--connector") ||
      !args->option("--token")) {
    context.err << "velun debug: " << (error.empty() ? "usage: velun debug handshake --connector FILE --token FILE "
                                                       "[--protocol udp|wss|wss-udp]"
                                                     : error)
                << "\n";
    return EXIT_USAGE;
  }
  const auto connectorText = readFile(*args->option("--connector"));
  const auto tokenText = readFile(*args->option("--token"));
  if (!connectorText || !tokenText) {
    // When neither file can be read, this names the connector file, since it is checked first.
    context.err << "velun debug: cannot read " << (!connectorText ? *args->option("--connector") : *args->option("--token"))
                << "\n";
    return EXIT_USAGE;
  }
  // Both texts are decoded as given. The token's raw text is also passed to the WebSocket
  // handshake below, as bytes.
  ConnectorData connector = ConnectorData::decode(*connectorText);
  const ClientTokenData token = ClientTokenData::decode(*tokenText);
  // Without --protocol the handshake uses UDP, which replaces the protocol the connector file
  // selected.
  const std::string protocolOption = args->option("--protocol").value_or("udp");
  if (protocolOption == "udp") {
    connector.selectedProtocol = TransferProtocol::UDP;
  } else if (protocolOption == "wss") {
    connector.selectedProtocol = TransferProtocol::WSS;
  } else if (protocolOption == "wss-udp") {
    connector.selectedProtocol = TransferProtocol::WSS_UDP;
  } else {
    context.err << "velun debug: --protocol is udp, wss or wss-udp\n";
    return EXIT_USAGE;
  }
  auto settings = context.settings();
  if (!settings) {
    context.err << "velun debug: cannot open the settings: " << settings.error().message() << "\n";
    return EXIT_SETTINGS;
  }

  boost::asio::io_context io;
  // The coroutine writes result and failure through the captured references. Both stay empty if
  // the loop stops before the coroutine ends, and that is reported as "no outcome".
  std::optional<Result<HandshakeResult>> result;
  std::optional<ConnectionError> failure;
  const auto started = std::chrono::steady_clock::now();
  // selectedProtocol was set by one of the branches above, so it holds a value here.
  if (*connector.selectedProtocol == TransferProtocol::UDP) {
    auto utils = std::make_shared<HandshakeUtils>(io.get_executor(), token, VPNType::twoVPNNodes, connector, *settings);
    // utils is captured by value so the handshake object lives as long as the coroutine, not only
    // as long as this block.
    boost::asio::co_spawn(io, [&, utils]() -> boost::asio::awaitable<void> {
      result = co_await utils->performHandshake();
      failure = utils->lastFailure();
    }, boost::asio::detached);
  } else {
    // WSS and WSS_UDP both go through HandshakeUtilsWS with a TLS client context; the protocol
    // passed in tells it which one to use.
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // The TLS context is set up by CertificateUtils before the handshake object receives it.
    CertificateUtils::configureTlsContext(tls->native_handle());
    auto utils = std::make_shared<HandshakeUtilsWS>(io.get_executor(), token, toBytes(*tokenText), connector,
                                                    *connector.selectedProtocol, *settings, tls);
    boost::asio::co_spawn(io, [&, utils]() -> boost::asio::awaitable<void> {
      result = co_await utils->performHandshake();
      failure = utils->lastFailure();
      // The WebSocket client is closed once the outcome is recorded, whether the handshake
      // succeeded or failed.
      if (utils->webSocketClient()) utils->webSocketClient()->close();
    }, boost::asio::detached);
  }
  // The handshake bounds itself (10 s); this only keeps a broken loop from hanging.
  io.run_for(std::chrono::seconds(30));
  // The time covers the loop's whole run, including the close, and not only the handshake itself.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A missing result and an error result both count as failure. The reason comes from lastFailure,
  // or is "no outcome" when it gave nothing.
  if (!result || !result->ok()) {
    context.out << "handshake failed after " << took.count() << " ms: "
                << (failure ? failure->description() : std::string("no outcome")) << "\n";
    return EXIT_REFUSED;
  }
  // The exit country is shown as - when the handshake result has no country code.
  context.out << "handshake succeeded in " << took.count() << " ms\n"
              << "client id: " << (*result)->clientId << "\n"
              << "exit country: " << (*result)->exitCountryCode.value_or("-") << "\n";
  return EXIT_OK;
}

}  // namespace velun::cli

#pragma once
// The TLS context of the reference servers (relay WebSocket endpoint, dispatcher
// proxy): their certificate chain, leaf first, and its key; TLS 1.2 and later.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace velun::reference {

// Throws boost::system::system_error when a file cannot be used.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const std::string& chainPemFile,
                                                               const std::string& keyPemFile);

}  // namespace velun::reference

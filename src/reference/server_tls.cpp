/*
 * Builds a shared TLS server context that refuses SSLv2, SSLv3, TLS 1.0 and TLS 1.1. It then loads
 * the PEM certificate chain and its private key from the given files.
 */
#include "reference/server_tls.hpp"

namespace velun::reference {

std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const std::string& chainPemFile,
                                                               const std::string& keyPemFile) {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls->use_certificate_chain_file(chainPemFile);
  tls->use_private_key_file(keyPemFile, ssl::context::pem);
  return tls;
}

}  // namespace velun::reference

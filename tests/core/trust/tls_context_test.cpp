// A real TLS handshake in memory (a BIO pair) between a server with a test PKI
// certificate and a client configured by CertificateUtils::configureTlsContext.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "core/trust/certificate_utils.hpp"
#include "test_pki.hpp"

namespace velun {
namespace {

using testing::TestPki;
using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Builds a server context from a chain file and a PEM key in the test PKI. A load failure throws
// instead of returning a context whose handshake would fail for an unrelated reason.
Ctx serverContext(const std::string& certificateFile, const std::string& keyFile) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), TestPki::path(certificateFile).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), TestPki::path(keyFile).c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("server context");
  }
  return ctx;
}

bool handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
  Ssl client(SSL_new(clientCtx), SSL_free);
  Ssl server(SSL_new(serverCtx), SSL_free);
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  // Both ends of the pair live in memory; each SSL then takes its end for both reading and
  // writing, and SSL_free releases it.
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  // WANT_READ or WANT_WRITE means the handshake is still in progress and needs the other side's
  // next step, not that it failed.
  const auto pending = [](SSL* ssl, int result) {
    const int error = SSL_get_error(ssl, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  // Client and server take turns, each step moving bytes through the pair; the 50-round limit ends
  // a stalled exchange and counts it as a failure.
  for (int round = 0; round < 50; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    // Completing the handshake is not enough: the client's certificate verification must also
    // report X509_V_OK.
    if (c == 1 && s == 1) return SSL_get_verify_result(client.get()) == X509_V_OK;
    if ((c != 1 && !pending(client.get(), c)) || (s != 1 && !pending(server.get(), s))) {
      // Empties OpenSSL's per-thread error queue so a rejected handshake leaves no errors for
      // later tests.
      ERR_clear_error();
      return false;
    }
  }
  return false;
}

struct ServerCase {
  const char* certificateFile;
  const char* keyFile;
  bool accepted;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.certificateFile; }

class TlsContextTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  // Every case trusts the velun intermediate as the client's CA; TearDown removes the variable
  // again.
  void SetUp() override {
    ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, TestPki::path("velun-intermediate.cert.der").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(CertificateUtils::CA_CERT_ENVIRONMENT); }
};

TEST_P(TlsContextTest, ClientAcceptsOnlyServersUnderTheIntermediate) {
  Ctx client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(CertificateUtils::configureTlsContext(client.get()));
  const Ctx server = serverContext(GetParam().certificateFile, GetParam().keyFile);
  // accepted means the handshake completes and the client verified the server's certificate.
  EXPECT_EQ(handshake(client.get(), server.get()), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    TestPki, TlsContextTest,
    ::testing::Values(ServerCase{"relay-wss.chain.pem", "relay-wss.key", true},
                      ServerCase{"dispatcher-proxy.chain.pem", "dispatcher-proxy.key", true},
                      ServerCase{"exit-relay.cert.pem", "exit-relay.key", true},  // leaf alone
                      ServerCase{"unrelated-leaf.cert.pem", "unrelated-leaf.key", false},
                      ServerCase{"expired-leaf.cert.pem", "expired-leaf.key", false},
                      ServerCase{"self-signed-leaf.cert.pem", "self-signed-leaf.key", false}));

// With a CA path that does not exist configureTlsContext reports failure, and the context must
// still refuse a server that the parameterised test accepts.
TEST(TlsContextWithoutCaTest, TrustsNothing) {
  ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, "/nonexistent/velun-intermediate.cert.der", 1);
  Ctx client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_FALSE(CertificateUtils::configureTlsContext(client.get()));
  const Ctx server = serverContext("relay-wss.chain.pem", "relay-wss.key");
  EXPECT_FALSE(handshake(client.get(), server.get()));
  ::unsetenv(CertificateUtils::CA_CERT_ENVIRONMENT);
}

}  // namespace
}  // namespace velun

/*
 * Tests CertificateUtils against the generated test PKI, with the CA file chosen through an
 * environment variable. It checks which certificates validateTrust accepts and what it prints,
 * that a missing or broken CA file makes every check fail without ending the process, and that a
 * PEM CA file works like the DER one. It also checks usage-specific evaluation and the signing key
 * trustedSigningKey returns. CaFile sets the variable for one scope, so it must stay alive until a
 * test's last CertificateUtils call.
 */
#include "core/trust/certificate_utils.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_pki.hpp"

namespace velun {
namespace {

using testing::TestPki;

// Points VELUN_CA_CERT at a file for the duration of a test.
class CaFile {
 public:
  // The last argument 1 overwrites any value already set; the destructor unsets the variable
  // instead of restoring that earlier value.
  explicit CaFile(const std::filesystem::path& path) { ::setenv(CertificateUtils::CA_CERT_ENVIRONMENT, path.c_str(), 1); }
  ~CaFile() { ::unsetenv(CertificateUtils::CA_CERT_ENVIRONMENT); }
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;
};

// One parameter case: a test PKI certificate name and whether it should be trusted under the
// intermediate.
struct TrustCase {
  const char* certificate;
  bool trusted;
};

// Makes gtest name a case by its certificate in output instead of dumping the struct's bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.certificate; }

class ValidateTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ValidateTrustTest, AcceptsExactlyWhatChainsToTheIntermediate) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.der"));
  const Certificate certificate = TestPki::certificate(GetParam().certificate);
  // No extra chain is passed, so the result depends only on the certificate and the CA file.
  EXPECT_EQ(CertificateUtils::validateTrust(certificate), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(TestPki, ValidateTrustTest,
                         ::testing::Values(TrustCase{"exit-relay", true},
                                           TrustCase{"relay-wss", true},          // host name never checked
                                           TrustCase{"dispatcher-proxy", true},
                                           TrustCase{"velun-intermediate", true},  // its own anchor
                                           TrustCase{"root", false},               // above the anchor
                                           TrustCase{"unrelated-leaf", false},
                                           TrustCase{"expired-leaf", false},
                                           TrustCase{"self-signed-leaf", false}));

TEST(CertificateUtilsTest, UnrelatedChainDoesNotHelp) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.der"));
  const Certificate unrelatedCa = TestPki::certificate("unrelated-ca");
  // The one certificate passed as an extra chain must not let unrelated-leaf reach the anchor
  // named by the CA file.
  EXPECT_FALSE(CertificateUtils::validateTrust(TestPki::certificate("unrelated-leaf"), std::span(&unrelatedCa, 1)));
}

TEST(CertificateUtilsTest, LogsTheOutcome) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.der"));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(CertificateUtils::validateTrust(TestPki::certificate("exit-relay")));
  EXPECT_FALSE(CertificateUtils::validateTrust(TestPki::certificate("expired-leaf")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "is valid certificate\nsecTrust failed reason: certificate has expired\n");
}

TEST(CertificateUtilsTest, MissingOrBrokenCaRejectsEverythingWithoutEndingTheProcess) {
  // The process id in the name keeps concurrent runs of the test binary from sharing this
  // directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velun-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "garbage.der") << "not a certificate";
  std::ofstream(dir / "empty.der");
  // Four unusable CA paths: a missing file, bytes that are not a certificate, an empty file and a
  // directory. Each must make all three calls return failure, and the loop finishing shows none of
  // them ended the process.
  for (const auto& path : {dir / "missing.der", dir / "garbage.der", dir / "empty.der", dir}) {
    const CaFile ca(path);
    EXPECT_FALSE(CertificateUtils::loadCaCertificate()) << path;
    EXPECT_FALSE(CertificateUtils::validateTrust(TestPki::certificate("exit-relay"))) << path;
    EXPECT_FALSE(CertificateUtils::trustedSigningKey(TestPki::certificate("exit-relay"))) << path;
  }
  // EXPECT failures do not stop the test, so the directory is removed unless something threw.
  std::filesystem::remove_all(dir);
}

TEST(CertificateUtilsTest, PemCopyOfTheCaServesAsWell) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.pem"));
  EXPECT_TRUE(CertificateUtils::validateTrust(TestPki::certificate("exit-relay")));
  // caCertificatePem returns the configured CA as PEM text; parsing it back must give the same
  // certificate as the DER test file.
  const auto pem = CertificateUtils::caCertificatePem();
  ASSERT_TRUE(pem);
  EXPECT_EQ(Certificate::fromPem(*pem), TestPki::certificate("velun-intermediate"));
}

TEST(CertificateUtilsTest, DefaultPathIsTheInstalledFile) {
  ::unsetenv(CertificateUtils::CA_CERT_ENVIRONMENT);
  // With the variable unset the path falls back to an installed file; only its suffix is checked,
  // not the prefix.
  EXPECT_TRUE(CertificateUtils::caCertificatePath().ends_with("/share/velun/velun-intermediate.cert.der"));
}

TEST(CertificateUtilsTest, TlsServerUsageRejectsACaCertificateAsLeaf) {
  const Certificate anchor = TestPki::certificate("velun-intermediate");
  // The anchor passed as its own leaf is accepted under anyUsage, but tlsServer refuses it and
  // fills the optional reason string, while relay-wss passes the same tlsServer check.
  EXPECT_TRUE(CertificateUtils::evaluate(anchor, anchor, {}, CertificateUtils::Usage::anyUsage));
  std::string reason;
  EXPECT_FALSE(CertificateUtils::evaluate(anchor, anchor, {}, CertificateUtils::Usage::tlsServer, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(CertificateUtils::evaluate(anchor, TestPki::certificate("relay-wss"), {},
                                         CertificateUtils::Usage::tlsServer));
}

// Signs message with SHA-256 under exit-relay's PEM private key, so the key returned by
// trustedSigningKey can be checked against a real signature. The unique_ptrs free the BIO, key and
// context on every path, the throw included.
Bytes signWithExitRelayKey(ByteView message) {
  const std::string pem = TestPki::readText("exit-relay.key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                         EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // 512 bytes is the capacity handed in; EVP_DigestSign lowers length to the real signature size,
  // which resize applies.
  Bytes signature(512);
  std::size_t length = signature.size();
  if (!key || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  signature.resize(length);
  return signature;
}

TEST(TrustedSigningKeyTest, ExitRelayKeyChecksTheHelloSignature) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.der"));
  const std::optional<PublicKey> key = CertificateUtils::trustedSigningKey(TestPki::certificate("exit-relay"));
  ASSERT_TRUE(key);
  Bytes message = toBytes("version | public key | random");
  Bytes signature = signWithExitRelayKey(message);
  EXPECT_TRUE(key->verifySha256(message, signature));
  // Flipping one bit of the message must make the same signature fail.
  message.back() ^= 1;
  EXPECT_FALSE(key->verifySha256(message, signature));
}

TEST(TrustedSigningKeyTest, RefusesCertificatesThatCannotSignHellos) {
  const CaFile ca(TestPki::path("velun-intermediate.cert.der"));
  EXPECT_FALSE(CertificateUtils::trustedSigningKey(TestPki::certificate("velun-intermediate")));  // no digitalSignature
  EXPECT_FALSE(CertificateUtils::trustedSigningKey(TestPki::certificate("relay-wss")));           // not RSA
  EXPECT_FALSE(CertificateUtils::trustedSigningKey(TestPki::certificate("expired-leaf")));
  EXPECT_FALSE(CertificateUtils::trustedSigningKey(TestPki::certificate("self-signed-leaf")));
}

}  // namespace
}  // namespace velun

#pragma once
// Velun trusts exactly one certificate authority of its own: the intermediate CA
// certificate installed as share/velun/velun-intermediate.cert.der (DER; the
// environment variable VELUN_CA_CERT names another file, for tests). It is the only
// anchor: a chain is accepted when it reaches it, partial chains allowed. Validity
// periods and key usage are checked; host names are not. A missing or unreadable CA
// file rejects everything.
//
// The three callers:
//  - TLS clients (Boost.Beast over OpenSSL, libcurl): configureTlsContext(ctx) on the
//    SSL_CTX before connecting. With libcurl call it from CURLOPT_SSL_CTX_FUNCTION,
//    or pass caCertificatePem() as CURLOPT_CAINFO_BLOB with CURLOPT_CAPATH set to
//    NULL and CURLOPT_SSL_VERIFYHOST 0.
//  - the exit relay's certificate in a server hello: trustedSigningKey(certificate)
//    gives the key that checks the hello's signature, or none.
#include <optional>
#include <span>
#include <string>

#include "core/base/bytes.hpp"
#include "core/crypto/public_key.hpp"
#include "core/records/certificate.hpp"

#include <openssl/types.h>

namespace velun {

class CertificateUtils {
 public:
  static constexpr const char* CA_CERT_ENVIRONMENT = "VELUN_CA_CERT";

  // VELUN_CA_CERT when set and not empty, else the installed file.
  static std::string caCertificatePath();
  // Read afresh on every call; none when missing, unreadable or not a certificate.
  static std::optional<Certificate> loadCaCertificate();
  static std::optional<std::string> caCertificatePem();

  // Does leaf (with the untrusted certificates the peer sent) chain to anchor?
  // No I/O and no logging: the core of every check below.
  enum class Usage { anyUsage, tlsServer, signing };
  static bool evaluate(const Certificate& anchor, const Certificate& leaf, std::span<const Certificate> untrusted,
                       Usage usage, std::string* failureReason = nullptr);

  // The check on the CA file: logs the path, then "is valid certificate" or
  // "secTrust failed reason: " with the reason.
  static bool validateTrust(const Certificate& leaf, std::span<const Certificate> untrusted = {});

  // The exit relay's certificate from a server hello, alone: when it chains to the CA
  // and may sign, its RSA public key.
  static std::optional<PublicKey> trustedSigningKey(const Certificate& certificate);

  // Makes ctx verify servers against the CA alone (peer verification, partial chain,
  // no host name). False when the CA file cannot be read: ctx then trusts nothing.
  static bool configureTlsContext(SSL_CTX* ctx);
};

}  // namespace velun

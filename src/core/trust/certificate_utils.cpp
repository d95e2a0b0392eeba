/*
 * Loads the one CA certificate from the file that the environment or the build names, and checks
 * certificates against it with OpenSSL. readFile reads the file with a size cap, and
 * loadCaCertificate accepts DER and then PEM. evaluate builds a fresh X509 store whose only anchor
 * is that certificate, with partial chains allowed, and verifies the leaf together with the
 * untrusted certificates. validateTrust and trustedSigningKey wrap evaluate with logging;
 * trustedSigningKey also requires the digital signature key usage. configureTlsContext instead
 * puts the anchor into an SSL_CTX store and logs each verification result through a callback. The
 * CA file is read again on every call.
 */
#include "core/trust/certificate_utils.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <memory>

#include "core/records/log_line.hpp"

#ifndef VELUN_DEFAULT_CA_CERT
#error "VELUN_DEFAULT_CA_CERT must name the installed CA certificate"
#endif

namespace velun {
namespace {

// The cap is checked after each 4096-byte chunk, so the buffer may briefly hold up to 1 MiB plus
// one chunk before the read gives up with no result.
constexpr std::size_t MAX_CA_FILE_SIZE = 1 << 20;
// validateTrust, trustedSigningKey and logVerifyResult all log these same two texts, so every kind
// of check reports in the same words.
constexpr std::string_view FAILURE_PREFIX = "secTrust failed reason: ";
constexpr std::string_view VALID_LINE = "is valid certificate";

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
// sk_X509_free frees only the stack, not the certificates pushed into it; those stay owned by
// their Certificate objects.
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
// Holds the certificates without owning them.
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// C stdio rather than a stream: velund reads this at every handshake, and the first
// stream would bring the C++ locale machinery into the daemon for good.
std::optional<Bytes> readFile(const std::string& path) {
  // Mode "rbe" opens the file for binary reading, and "e" sets close-on-exec, so processes spawned
  // later do not inherit the descriptor.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::nullopt;
  Bytes bytes;
  std::uint8_t chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > MAX_CA_FILE_SIZE) return std::nullopt;
  }
  // A read error gives no result. End of file is not an error, so an empty file returns an empty
  // byte vector.
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

// A store whose only trusted certificate is anchor; partial chains end there.
Store anchorStore(const Certificate& anchor) {
  // On any failure the OpenSSL error queue is cleared and an empty Store is returned; evaluate
  // reports that as "out of memory".
  Store store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_add_cert(store.get(), anchor.handle()) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    ERR_clear_error();
    return Store(nullptr, X509_STORE_free);
  }
  return store;
}

bool maySign(X509* certificate) {
  // UINT32_MAX when the certificate has no key usage extension: any use is allowed.
  return (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;
}

// This is the verification callback that configureTlsContext installs, and OpenSSL calls it once
// for each certificate in the chain. It logs the reason for every failing certificate, and logs
// the valid line once, for the leaf at depth 0. It returns preverified unchanged, so it never
// changes OpenSSL's decision.
int logVerifyResult(int preverified, X509_STORE_CTX* ctx) {
  if (preverified == 0) {
    printLine(std::string(FAILURE_PREFIX) + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  } else if (X509_STORE_CTX_get_error_depth(ctx) == 0) {
    printLine(VALID_LINE);
  }
  return preverified;
}

}  // namespace

// An empty variable counts as unset, so VELUN_CA_CERT= falls back to the path fixed at build time.
std::string CertificateUtils::caCertificatePath() {
  const char* overridden = std::getenv(CA_CERT_ENVIRONMENT);
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return VELUN_DEFAULT_CA_CERT;
}

std::optional<Certificate> CertificateUtils::loadCaCertificate() {
  const std::optional<Bytes> bytes = readFile(caCertificatePath());
  if (!bytes) return std::nullopt;
  // The bytes are parsed as DER first; only when that fails are the same bytes offered as PEM
  // text.
  if (auto der = Certificate::fromDer(*bytes)) return der;
  // A PEM copy of the same certificate serves as well.
  return Certificate::fromPem(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::string> CertificateUtils::caCertificatePem() {
  const std::optional<Certificate> ca = loadCaCertificate();
  if (!ca) return std::nullopt;
  // The PEM text is collected in a memory BIO. BIO_get_mem_data returns a pointer into the BIO's
  // buffer, so the text is copied into the string before the BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), ca->handle()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

bool CertificateUtils::evaluate(const Certificate& anchor, const Certificate& leaf,
                                std::span<const Certificate> untrusted, Usage usage, std::string* failureReason) {
  // Stores the reason when the caller asked for one, clears the queued OpenSSL errors so they do
  // not show up in later calls, and returns false.
  const auto fail = [&](const char* reason) {
    if (failureReason != nullptr) *failureReason = reason;
    ERR_clear_error();
    return false;
  };
  Store store = anchorStore(anchor);
  StoreCtx ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The untrusted certificates are pushed without taking references, so they must outlive ctx;
  // they do, because both live only for this call.
  CertStack chain(sk_X509_new_null());
  if (!store || !ctx || !chain) return fail("out of memory");
  for (const Certificate& certificate : untrusted) {
    if (sk_X509_push(chain.get(), certificate.handle()) <= 0) return fail("out of memory");
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.handle(), chain.get()) != 1) return fail("cannot set up the check");
  // Only tlsServer sets a purpose. For signing, the key usage is checked separately below, and
  // only after the chain has verified.
  if (usage == Usage::tlsServer && X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return fail("cannot set the TLS server purpose");
  }
  // X509_verify_cert returns 1 only on success; the error stored in ctx gives the text of the
  // reason.
  if (X509_verify_cert(ctx.get()) != 1) {
    return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  // Because the chain is checked first, a certificate that fails both checks reports the chain
  // error.
  if (usage == Usage::signing && !maySign(leaf.handle())) return fail("the key usage does not allow signatures");
  return true;
}

bool CertificateUtils::validateTrust(const Certificate& leaf, std::span<const Certificate> untrusted) {
  const std::string path = caCertificatePath();
  // The path is logged before loading, and loadCaCertificate reads the environment again to build
  // the same path.
  systemLogLine("intermediateCertPath: " + path);
  const std::optional<Certificate> anchor = loadCaCertificate();
  // evaluate overwrites this default reason whenever the anchor loads, so one failure line covers
  // both an unreadable CA file and a rejected chain.
  std::string reason = "the CA certificate cannot be read";
  if (anchor && evaluate(*anchor, leaf, untrusted, Usage::anyUsage, &reason)) {
    printLine(VALID_LINE);
    return true;
  }
  printLine(std::string(FAILURE_PREFIX) + reason);
  return false;
}

std::optional<PublicKey> CertificateUtils::trustedSigningKey(const Certificate& certificate) {
  // No untrusted certificates are passed, so the certificate must chain to the CA with nothing in
  // between. When the key usage check below fails, validateTrust has already logged the valid
  // line, so the log shows both lines.
  if (!validateTrust(certificate)) return std::nullopt;
  if (!maySign(certificate.handle())) {
    printLine(std::string(FAILURE_PREFIX) + "the key usage does not allow signatures");
    return std::nullopt;
  }
  return certificate.rsaPublicKey();
}

bool CertificateUtils::configureTlsContext(SSL_CTX* ctx) {
  // Fail closed: until the CA is installed, the context has an empty store.
  SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  // The flag is set on the context's verify parameters, so each handshake accepts a chain that
  // ends at the intermediate anchor.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // Clients check the server purpose (key usage, extended key usage) by default.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, logVerifyResult);
  const std::optional<Certificate> anchor = loadCaCertificate();
  systemLogLine("intermediateCertPath: " + caCertificatePath());
  if (!anchor) return false;
  // X509_STORE_add_cert takes its own reference, so the store keeps the anchor after the
  // Certificate is freed on return. The error queue is cleared whether or not the add succeeded.
  const bool added = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor->handle()) == 1;
  ERR_clear_error();
  return added;
}

}  // namespace velun

/*
 * Builds one RSA key and a self-signed certificate the first time relayKeys is called and hands
 * the same object to every later call. The function-local static makes that first construction run
 * once, even with concurrent callers. The key is exported as PEM and the certificate as DER, then
 * both are parsed into the relay's own types.
 */
#pragma once
// Key material made once per fuzzing process: an RSA-2048 key and a self-signed
// certificate for it, so the relay cores run without files.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/records/certificate.hpp"
#include "reference/relay/core/rsa_private_key.hpp"

namespace velun::reference::fuzzing {

struct RelayKeys {
  RsaPrivateKey key;
  Certificate certificate;
};

inline const RelayKeys& relayKeys() {
  static const RelayKeys keys = [] {
    // A fresh 2048-bit RSA key is made for each process.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    BIO* bio = BIO_new(BIO_s_mem());
    // Null cipher arguments write the key unencrypted.
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The PEM text is copied out before BIO_free, because data points into the BIO's own memory.
    const std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);

    X509* x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    // The certificate is valid for 3600 seconds from the moment it is made.
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    // Issuer equal to subject, signed with the certificate's own key, makes it self-signed.
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_sign(x509, pkey, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the DER buffer itself. It is copied into
    // derBytes and then freed with OPENSSL_free.
    const int derLength = i2d_X509(x509, &der);
    const Bytes derBytes(der, der + derLength);
    OPENSSL_free(der);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    return RelayKeys{RsaPrivateKey::fromPem(pem).value(), Certificate::fromDer(derBytes).value()};
  }();
  return keys;
}

}  // namespace velun::reference::fuzzing

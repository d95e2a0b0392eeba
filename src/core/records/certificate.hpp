#pragma once
// An X.509 certificate parsed from DER, with the bytes it came from. Copies share
// the same immutable OpenSSL object.
#include <memory>
#include <utility>
#include <optional>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/crypto/public_key.hpp"

#include <openssl/types.h>

namespace velun {

class Certificate {
 public:
  // The whole input must be exactly one DER certificate.
  static std::optional<Certificate> fromDer(ByteView der);
  // The first certificate of PEM text.
  static std::optional<Certificate> fromPem(std::string_view pem);

  X509* handle() const { return x509_.get(); }
  const Bytes& der() const { return der_; }

  // The subject's RSA key as a PublicKey (DER PKCS#1), none for other key types.
  std::optional<PublicKey> rsaPublicKey() const;

  bool operator==(const Certificate& other) const { return der_ == other.der_; }

 private:
  Certificate(std::shared_ptr<X509> x509, Bytes der) : x509_(std::move(x509)), der_(std::move(der)) {}

  std::shared_ptr<X509> x509_;
  Bytes der_;
};

}  // namespace velun

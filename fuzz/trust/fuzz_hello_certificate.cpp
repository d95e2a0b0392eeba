// The exit relay's certificate as a server hello carries it: base64 text of DER.
// Bytes that are not base64 are tried as DER directly, to reach the parser more often.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto/base64.hpp"
#include "core/records/log_line.hpp"
#include "core/trust/certificate_utils.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velun::setLogLinesMuted(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velun::CertificateUtils;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<velun::Bytes> decoded = velun::base64::decode(text);
  const velun::ByteView der = decoded ? velun::ByteView(*decoded) : velun::ByteView(data, size);
  const std::optional<velun::Certificate> certificate = velun::Certificate::fromDer(der);
  if (!certificate) return 0;
  if (certificate->der().size() != der.size()) std::abort();
  (void)certificate->rsaPublicKey();
  // The certificate as its own anchor exercises the whole chain check.
  for (auto usage : {CertificateUtils::Usage::anyUsage, CertificateUtils::Usage::tlsServer,
                     CertificateUtils::Usage::signing}) {
    (void)CertificateUtils::evaluate(*certificate, *certificate, {}, usage);
  }
  return 0;
}

/*
 * Seals and opens the base64 texts used for page addresses and proxy records, and checks that an
 * opened address has the shape of a page URL. decryptText and the one-argument encryptText use the
 * proxy record key of Common, while openText and the two-argument encryptText take the key from
 * the caller.
 */
#include "core/dispatcher/proxy_text_cipher.hpp"

#include "core/crypto/base64.hpp"
#include "core/crypto/data_symmetric_key_util.hpp"
#include "core/crypto/secure_random.hpp"
#include "core/dispatcher/dispatcher_error.hpp"
#include "core/records/log_line.hpp"
#include "core/records/utf8.hpp"
#include "core/settings/common.hpp"

namespace velun {

// Each failing step has its own error code, so a caller can tell bad base64 from a wrong key from
// non-UTF-8 plaintext.
Result<std::string> openText(std::string_view base64Text, ByteView key) {
  const std::optional<Bytes> sealed = base64::decode(base64Text);
  if (!sealed) return DispatcherErrc::notBase64;
  Result<Bytes> opened = DataSymmetricKeyUtil::open(key, *sealed);
  if (!opened) return DispatcherErrc::cannotOpen;
  std::string text(opened->begin(), opened->end());
  if (!utf8::isValid(text)) return DispatcherErrc::notUtf8;
  return text;
}

// Callers get only the text or nothing, and the reason goes to the system log.
std::optional<std::string> decryptText(std::string_view base64Text) {
  Result<std::string> text = openText(base64Text, Common::proxyRecordKey());
  if (!text) {
    systemLogLine(text.error().message());
    return std::nullopt;
  }
  return std::move(*text);
}

// A fresh nonce for every call means the same plaintext seals to a different text each time.
std::string encryptText(std::string_view plaintext, ByteView key) {
  const Bytes nonce = SecureRandom::randomBytes(DataSymmetricKeyUtil::GCM_NONCE_LENGTH);
  Result<Bytes> sealed = DataSymmetricKeyUtil::seal(key, asBytes(plaintext), nonce);
  // A 16-byte key and a 12-byte nonce always seal.
  return sealed ? base64::encode(*sealed) : std::string();
}

std::string encryptText(std::string_view plaintext) { return encryptText(plaintext, Common::proxyRecordKey()); }

bool isPageUrl(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  const std::size_t hostEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, hostEnd);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace velun

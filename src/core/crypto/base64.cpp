/*
 * Base64 encoding and strict decoding through OpenSSL's block functions, with a strictness check
 * run first because those functions accept input the records must refuse.
 */
#include "core/crypto/base64.hpp"

#include <openssl/evp.h>

#include <climits>

namespace velun::base64 {
namespace {

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL's block decoder tolerates whitespace and stray padding; the records do not.
bool isStrictBase64(std::string_view text, std::size_t& padding) {
  if (text.size() % 4 != 0) return false;
  padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // A second '=' is allowed only when the last character is also '='; at most two padding
  // characters are counted.
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (padding == 0) return false;
    ++padding;
  }
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!isAlphabet(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string encode(ByteView bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX / 4 * 3)) return {};
  // EVP_EncodeBlock writes a terminating NUL, hence the extra byte: 5 input bytes need 8
  // characters plus 1.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  std::size_t padding = 0;
  if (!isStrictBase64(text, padding)) return std::nullopt;
  if (text.empty()) return Bytes{};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so 8 characters ending in two '=' decode to 6
  // bytes and are trimmed to 4.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace velun::base64

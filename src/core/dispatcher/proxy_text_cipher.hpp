#pragma once
// The enciphered texts of the proxy list pages: an AES-128-GCM sealed box in combined
// form (12-byte nonce | ciphertext | 16-byte tag) as standard base64, under the
// proxy record key of Common. Page addresses and the proxy records on the pages
// travel in this form.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace velun {

// The opened text, or none (after one log line with the reason) when the text is not
// base64, does not open under the key, or is not UTF-8.
std::optional<std::string> decryptText(std::string_view base64Text);
// The same without the log line, with the reason.
Result<std::string> openText(std::string_view base64Text, ByteView key);

// Seals plaintext under key with a fresh random nonce.
std::string encryptText(std::string_view plaintext, ByteView key);
std::string encryptText(std::string_view plaintext);

// The built-in page addresses, enciphered: https://127.0.0.1:8443/proxies1 and
// https://127.0.0.1:8443/proxies2, the pages that the reference dispatcher serves by
// default. The settings keys "proxyurl" and "proxyurl2" replace them; for tests and
// demos the environment variables below replace the built-in texts (same form).
inline constexpr std::string_view BUILT_IN_PROXY_URL =
    "uIFI+Kx2CBL/4xAdNzc/RTjFBVv7mANb6q+VQOnAkEQAazLZnKjYiFizs8qp8EIqv5N1qw5Fo6mkFvA=";
inline constexpr std::string_view BUILT_IN_PROXY_URL_2 =
    "VDV9WOgNbp+OTp+aQmg1toWkj307KKNCq+oUi3HyIjhRyfr1sVDEKpxqv0qkF28/e+Cthca0lNsEt2I=";
inline constexpr const char* PROXY_URL_ENVIRONMENT = "VELUN_PROXYURL";
inline constexpr const char* PROXY_URL_2_ENVIRONMENT = "VELUN_PROXYURL2";

// Is text an absolute http or https URL with a host (what a page address must be)?
bool isPageUrl(std::string_view text);

}  // namespace velun

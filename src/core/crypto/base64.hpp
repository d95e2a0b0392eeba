#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), as the JSON records carry bytes.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

namespace velun::base64 {

std::string encode(ByteView bytes);
// Strict: length a multiple of 4, only the standard alphabet, '=' only as final padding.
std::optional<Bytes> decode(std::string_view text);

}  // namespace velun::base64

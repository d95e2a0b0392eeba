#pragma once
// The dispatcher's reply codes. Unlisted values do not decode.
#include <cstdint>
#include <optional>

namespace velun {

enum class ReplyCode : int {
  REPLY_CODE_SUCCESS = 0,
  REPLYCODE_ACCOUNT_WRONG_USERNAME_PASSWORD = 1,
  REPLYCODE_ACCOUNT_EXPIRED = 2,
  REPLYCODE_ACCOUNT_NOT_ACTIVATED = 3,
  REPLYCODE_CLIENT_VERSION_NOT_SUPPORTED = 4,
  REPLYCODE_ACCOUNT_DEVICE_OVERFLOW = 5,
  REPLYCODE_PROXY_IS_NULL = 98,
  REPLYCODE_UNKNOWN_ERROR = 99,
};

// REPLYCODE2_VERSION_EXPIRE_DATE_SET: clientVersionExpire carries the date by which
// the client must be updated.
enum class ReplyCode2 : int {
  REPLYCODE2_NOT_DEFINED = -1,
  REPLYCODE2_VERSION_EXPIRE_DATE_SET = 1,
};

inline std::optional<ReplyCode> replyCodeFromRaw(std::int64_t raw) {
  if ((raw >= 0 && raw <= 5) || raw == 98 || raw == 99) return static_cast<ReplyCode>(raw);
  return std::nullopt;
}

inline std::optional<ReplyCode2> replyCode2FromRaw(std::int64_t raw) {
  if (raw == -1 || raw == 1) return static_cast<ReplyCode2>(raw);
  return std::nullopt;
}

}  // namespace velun

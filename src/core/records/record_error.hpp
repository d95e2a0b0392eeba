#pragma once
// Why a JSON record could not be read, as std::error_code values.
#include <system_error>

namespace velun {

enum class RecordErrc {
  notJson = 1,
  notAnObject,
  missingKey,
  wrongType,
  valueOutOfRange,
  unknownRawValue,
  invalidBase64,
  invalidHex,
  publicKeyTooShort,
  invalidCertificate,
  invalidExitRelays,
  unencodableExitRelay,
};

const std::error_category& recordCategory() noexcept;

inline std::error_code make_error_code(RecordErrc e) noexcept {
  return {static_cast<int>(e), recordCategory()};
}

}  // namespace velun

template <>
struct std::is_error_code_enum<velun::RecordErrc> : std::true_type {};

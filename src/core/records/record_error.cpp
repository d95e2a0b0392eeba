/*
 * Defines the error category for RecordErrc, so record failures become std::error_code values
 * whose message() names the cause. Every code shares the single category object returned by
 * recordCategory().
 */
#include "core/records/record_error.hpp"

#include <string>

namespace velun {
namespace {

class RecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.record"; }

  std::string message(int value) const override {
    // Each enumerator maps to a fixed text. The texts for publicKeyTooShort and
    // unencodableExitRelay state the limits their checks enforce.
    switch (static_cast<RecordErrc>(value)) {
      case RecordErrc::notJson: return "the data is not JSON";
      case RecordErrc::notAnObject: return "a JSON object was expected";
      case RecordErrc::missingKey: return "a required key is missing or null";
      case RecordErrc::wrongType: return "a value has the wrong JSON type";
      case RecordErrc::valueOutOfRange: return "a number does not fit its field";
      case RecordErrc::unknownRawValue: return "a value is not one of the listed cases";
      case RecordErrc::invalidBase64: return "a value is not valid base64";
      case RecordErrc::invalidHex: return "a value is not valid hexadecimal text";
      case RecordErrc::publicKeyTooShort: return "the public key is shorter than 120 bytes";
      case RecordErrc::invalidCertificate: return "the certificate is not a DER X.509 certificate";
      case RecordErrc::invalidExitRelays: return "the exit relay list is malformed";
      case RecordErrc::unencodableExitRelay:
        return "an exit relay needs a two-character country code and a region code 0 to 9";
    }
    // Reached for 0 and for any integer outside the enumeration.
    return "unknown record error";
  }
};

}  // namespace

const std::error_category& recordCategory() noexcept {
  // A function-local static, so every RecordErrc code refers to the same category object.
  // std::error_code compares categories by identity.
  static const RecordCategory category;
  return category;
}

}  // namespace velun

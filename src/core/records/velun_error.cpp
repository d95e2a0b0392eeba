/*
 * Gives VelunError its own error category, so its codes compare and print apart from codes of
 * other categories.
 */
#include "core/records/velun_error.hpp"

#include <string>

namespace velun {
namespace {

class VelunErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velun.VelunError"; }
  std::string message(int value) const override {
    if (static_cast<VelunError>(value) == VelunError::InternalError) return "InternalError";
    return "unknown error";
  }
};

}  // namespace

const std::error_category& velunErrorCategory() noexcept {
  // A function-local static, so there is a single category object, which error_code comparisons
  // rely on.
  static const VelunErrorCategory category;
  return category;
}

}  // namespace velun

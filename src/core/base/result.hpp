/*
 * Holds either a T or a nonzero std::error_code in one variant, so ok() is only a check of which
 * alternative is held. The accessors read the T through std::get, which throws
 * std::bad_variant_access when an error is held, so callers test ok() or the bool conversion
 * first.
 */
#pragma once
// A value or an error code: failures are values, not exceptions.
#include <cassert>
#include <system_error>
#include <utility>
#include <variant>

namespace velun {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // A zero code would read as success from error(), hence the assert.
  Result(std::error_code error) : state_(error) { assert(error); }  // NOLINT
  template <class E>
    requires std::is_error_code_enum_v<E>
  Result(E error) : Result(std::error_code(error)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  std::error_code error() const {
    if (const auto* e = std::get_if<std::error_code>(&state_)) return *e;
    return {};
  }

  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, std::error_code> state_;
};

}  // namespace velun

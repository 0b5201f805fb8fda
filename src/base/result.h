#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace quibo {

// A value or an Error, with std::expected's member names (has_value, value, error, *, ->).
// Built implicitly from either a T or an Error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is ambiguous");

 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}             // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}       // NOLINT
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}         // NOLINT
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  Result(const ErrorSentinel& s) : v_(std::in_place_index<1>, Error(s)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error. A default-constructed Result<void> is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& e) : err_(e), failed_(true) {}                // NOLINT
  Result(Error&& e) : err_(std::move(e)), failed_(true) {}          // NOLINT
  Result(const ErrorSentinel& s) : err_(s), failed_(true) {}        // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { assert(!has_value()); return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace quibo

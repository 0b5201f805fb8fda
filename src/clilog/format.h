#pragma once

// A printf-style formatter with Go's verbs: %v (natural text: numbers, strings, errors, lists as
// "[3 7]", durations as "500ms", "15s", "1m30s"), %d, %s, %q (quoted with escapes), %w (an
// error's message), %x and %X, %#x, %02x, %08x, %c, %t, %f and %.4f, %g, %e, %%, with widths,
// precision and the flags - + 0 # and blank.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quibo::clilog {

// One formatter argument. Built implicitly from the supported types; the referenced data must
// outlive the Sprintf call (it always does for a call's own arguments).
class Arg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Str, Err, Dur, IntList, UintList, StrList, Ptr };

  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                             !std::is_same_v<T, char> && !std::is_same_v<T, bool>,
                                         int> = 0>
  Arg(T v) : kind_(Kind::Int), i_(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                             !std::is_same_v<T, bool>,
                                         int> = 0>
  Arg(T v) : kind_(Kind::Uint), u_(v) {}  // NOLINT
  Arg(char v) : kind_(Kind::Int), i_(static_cast<unsigned char>(v)) {}  // NOLINT
  Arg(bool v) : kind_(Kind::Bool), u_(v ? 1 : 0) {}                     // NOLINT
  Arg(double v) : kind_(Kind::Float), f_(v) {}                          // NOLINT
  Arg(float v) : kind_(Kind::Float), f_(v) {}                           // NOLINT
  Arg(const char* v) : kind_(Kind::Str), s_(v ? v : "") {}               // NOLINT
  Arg(const std::string& v) : kind_(Kind::Str), s_(v) {}                 // NOLINT
  Arg(std::string_view v) : kind_(Kind::Str), s_(v) {}                   // NOLINT
  Arg(const Error& e) : kind_(Kind::Err), err_(&e) {}                    // NOLINT
  template <typename R, typename P>
  Arg(std::chrono::duration<R, P> d)  // NOLINT
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  Arg(const std::vector<T>& v) : kind_(Kind::IntList) {  // NOLINT
    ints_.assign(v.begin(), v.end());
  }
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  Arg(const std::vector<T>& v) : kind_(Kind::UintList) {  // NOLINT
    uints_.assign(v.begin(), v.end());
  }
  Arg(const std::vector<std::string>& v) : kind_(Kind::StrList), strs_(&v) {}  // NOLINT
  Arg(const void* p) : kind_(Kind::Ptr), u_(reinterpret_cast<std::uintptr_t>(p)) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::int64_t AsInt() const { return i_; }
  std::uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsStr() const { return s_; }
  const Error& AsErr() const { return *err_; }
  const std::vector<std::int64_t>& AsIntList() const { return ints_; }
  const std::vector<std::uint64_t>& AsUintList() const { return uints_; }
  const std::vector<std::string>& AsStrList() const { return *strs_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
  std::vector<std::int64_t> ints_;
  std::vector<std::uint64_t> uints_;
  const std::vector<std::string>* strs_ = nullptr;
};

// Formats like Go's fmt.Sprintf. A verb with no argument left prints "%!v(MISSING)"; extra
// arguments are appended as "%!(EXTRA ...)"; a verb that does not fit the argument prints
// "%!d(string=abc)" and the like.
std::string Sprintf(std::string_view fmt, std::initializer_list<Arg> args);

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  return Sprintf(fmt, {Arg(args)...});
}

// Go's time.Duration text: "0s", "1.5µs", "500ms", "15s", "1m30s", "2h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

// An Error whose message is the formatted text; the sentinel of the first %w argument is kept,
// so Is() still holds for it: Errorf("resolve server: %w", err).
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args);

namespace detail {
Error errorf(std::string_view fmt, std::initializer_list<Arg> args);
}

template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return detail::errorf(fmt, {Arg(args)...});
}

}  // namespace quibo::clilog

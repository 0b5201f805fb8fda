#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quibo {

// A fixed error value of a package, compared by identity (its address), never by text.
// Declare one as `inline constexpr ErrorSentinel ErrX{"pkg: text"};` in a header.
struct ErrorSentinel {
  const char* text;
};

// An error as a value: a message and, when it came from a sentinel, that sentinel.
// Wrapping puts context in front of the message and keeps the sentinel, so `Is` still holds.
class Error {
 public:
  Error() = default;
  Error(const ErrorSentinel& s) : sentinel_(&s), message_(s.text) {}  // NOLINT: implicit on purpose

  static Error New(std::string message, const ErrorSentinel* sentinel = nullptr) {
    Error e;
    e.sentinel_ = sentinel;
    e.message_ = std::move(message);
    return e;
  }

  // "context: message", the sentinel kept.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

  bool Is(const ErrorSentinel& s) const { return sentinel_ == &s; }
  const std::string& Message() const { return message_; }
  const ErrorSentinel* Sentinel() const { return sentinel_; }

 private:
  const ErrorSentinel* sentinel_ = nullptr;
  std::string message_;
};

}  // namespace quibo

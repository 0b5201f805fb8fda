#pragma once

// The levelled structured logger: one line per call through Log, "LEVEL message key=value ...".
// A value is written bare when it is a non-empty run of printable characters without blanks,
// '=' or '"'; otherwise it is quoted with escapes (%q), so a line always splits back into its
// attributes.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quibo::clilog {

enum class Level { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

// One key=value attribute; the value is kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Message()) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

// The line Slog writes (without the stamp).
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Writes one line through LogOf; the level and msg are its kind, whatever the attributes.
void Slog(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

}  // namespace quibo::clilog

/*
 * Builds a levelled line with key=value attributes and hands it to LogOf together with its kind.
 * FormatRecord assembles the text and needsQuote decides for each value whether it goes through
 * %q.
 */
#include "clilog/slog.h"

#include "clilog/clilog.h"
#include "clilog/format.h"

namespace quibo::clilog {
namespace {

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Reading bytes as unsigned makes those of multi-byte UTF-8 compare as 0x80 and up, so non-ASCII
  // values are quoted.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line(LevelName(level));
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += needsQuote(a.value) ? Sprintf("%q", {Arg(a.value)}) : a.value;
  }
  return line;
}

void Slog(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // One kind per level and message, whatever the attributes.
  std::string kind(LevelName(level));
  kind += ' ';
  kind += msg;
  LogOf(kind, FormatRecord(level, msg, attrs));
}

}  // namespace quibo::clilog

#pragma once

// A compact JSON writer that keeps keys in the order they are written.
//
// Qt's QJsonDocument sorts object keys; payloads whose key order and number format are fixed are
// written with this instead. Output has no spaces or line breaks. Strings are escaped the way the
// cloud side's encoder does it: \" \\ \b \f \n \r \t, other control characters as \u00xx,
// U+2028 and U+2029 as \u2028 and \u2029, each byte of invalid UTF-8 as \ufffd, everything else
// as raw UTF-8. Doubles use the shortest text that reads back as the same double, in plain
// notation except for magnitudes below 1e-6 or from 1e21 on ("1e-7", "1.5e+21").
//
// Writing never stops the caller: the first failure (a NaN or infinite double, a time that has
// no text form, or calls that do not make one well-formed value) is recorded, later calls are
// ignored, and Finish returns the failure.
//
// JsonStyle::Indented writes the same document with each member and element on a line of its
// own, two spaces per level, ": " after keys, empty objects and arrays as {} and [], and no
// line break after the last closing bracket.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quibo {

// A double that is NaN or infinite; the message names it ("json: unsupported value: +Inf").
inline constexpr ErrorSentinel ErrUnsupportedValue{"json: unsupported value"};
// Calls that do not form one complete value: a value without a key inside an object, a key
// outside an object, an unbalanced End, nothing written, or a second top-level value.
inline constexpr ErrorSentinel ErrMalformedDocument{"json: malformed document"};

enum class JsonStyle { Compact, Indented };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact) : style_(style) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // The RFC 3339 text of t (FormatRFC3339Nano) as a string; its error is recorded unchanged.
  JsonWriter& Time(const quibo::Time& t);

  // Key followed by the value.
  JsonWriter& StringField(std::string_view key, std::string_view v) { return Key(key).String(v); }
  // Writes nothing at all when v is empty.
  JsonWriter& StringFieldOmitEmpty(std::string_view key, std::string_view v) {
    return v.empty() ? *this : StringField(key, v);
  }
  JsonWriter& IntField(std::string_view key, std::int64_t v) { return Key(key).Int(v); }
  JsonWriter& UintField(std::string_view key, std::uint64_t v) { return Key(key).Uint(v); }
  JsonWriter& DoubleField(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& BoolField(std::string_view key, bool v) { return Key(key).Bool(v); }
  JsonWriter& NullField(std::string_view key) { return Key(key).Null(); }
  JsonWriter& TimeField(std::string_view key, const quibo::Time& t) { return Key(key).Time(t); }

  // False once a failure has been recorded.
  bool ok() const { return !failed_; }

  // The document, or the first failure. The writer is left empty (same style) either way.
  Result<std::string> Finish();
  Result<Bytes> FinishBytes();

 private:
  struct Level {
    bool object = false;
    bool empty = true;
    bool key_written = false;
  };

  // Writes the separator a value needs here; false (and nothing written) when it may not go here.
  bool BeginValue();
  // Marks the document complete when the value just written was the top-level one.
  JsonWriter& EndValue();
  void Fail(Error e);
  // A line break and the indent of the current depth (Indented only).
  void NewLine();

  JsonStyle style_ = JsonStyle::Compact;
  std::string out_;
  std::vector<Level> levels_;
  bool root_done_ = false;
  bool failed_ = false;
  Error err_;
};

}  // namespace quibo

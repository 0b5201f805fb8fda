/*
 * Builds a JSON text in one string as calls arrive, with a stack of open objects and arrays
 * deciding where commas, line breaks and keys may go. Each value passes through BeginValue, which
 * checks its place and writes any array separator, and finishes in EndValue, which notes when the
 * root is complete. The first error sticks: later calls append nothing until Finish returns it.
 * Finish hands over the text or the error and leaves the writer ready for another document.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/double_text.h"
#include "base/utf8.h"

namespace quibo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII is copied in runs.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(s, i);
    // One byte is replaced and the scan resumes at the next, so a bad byte does not swallow valid
    // text after it.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two differ only in the last byte, 0xA8 or 0xA9, so its low bit picks the escape.
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

// Plain notation except at the edges, where the shortest digits keep their exponent.
void AppendDouble(std::string& out, double v) {
  const ShortestDecimal d = ShortestDigits(v);
  const double a = std::fabs(v);
  // Zero stays out of this branch and prints plain, as 0 or -0. 1e-7 becomes "1e-7" and 2.5e21
  // becomes "2.5e+21", the exponent without padding zeros.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return;
  }
  AppendPlainDecimal(out, d);
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, so to_chars has room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void JsonWriter::Fail(Error e) {
  // Keeps the first error, so one that follows from it cannot hide the cause.
  if (failed_) return;
  failed_ = true;
  err_ = std::move(e);
}

void JsonWriter::NewLine() {
  if (style_ != JsonStyle::Indented) return;
  out_.push_back('\n');
  // Two spaces per open level. The End methods pop their level first, so a closing bracket sits
  // one step left of its contents.
  out_.append(levels_.size() * 2, ' ');
}

// Claims the place for one value; on false the caller must append nothing. In an object a key must
// be waiting, and Key has already written the comma and line break; in an array they are written
// here.
bool JsonWriter::BeginValue() {
  if (failed_) return false;
  if (levels_.empty()) {
    if (root_done_) {
      Fail(ErrMalformedDocument);
      return false;
    }
    return true;
  }
  Level& top = levels_.back();
  if (top.object) {
    if (!top.key_written) {
      Fail(ErrMalformedDocument);
      return false;
    }
    // Uses up the key, so a second value without a new Key fails.
    top.key_written = false;
  } else {
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    NewLine();
  }
  return true;
}

JsonWriter& JsonWriter::EndValue() {
  // Only a value that leaves no level open completes the root; another root value then fails in
  // BeginValue.
  if (levels_.empty()) root_done_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  if (!BeginValue()) return *this;
  out_.push_back('{');
  levels_.push_back(Level{true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (!BeginValue()) return *this;
  out_.push_back('[');
  levels_.push_back(Level{false});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (failed_) return *this;
  // A key still waiting for its value also blocks the close.
  if (levels_.empty() || !levels_.back().object || levels_.back().key_written) {
    Fail(ErrMalformedDocument);
    return *this;
  }
  // Read before the pop removes the level. An empty object gets no line break and stays "{}".
  const bool had_members = !levels_.back().empty;
  levels_.pop_back();
  if (had_members) NewLine();
  out_.push_back('}');
  return EndValue();
}

JsonWriter& JsonWriter::EndArray() {
  if (failed_) return *this;
  if (levels_.empty() || levels_.back().object) {
    Fail(ErrMalformedDocument);
    return *this;
  }
  const bool had_elements = !levels_.back().empty;
  levels_.pop_back();
  if (had_elements) NewLine();
  out_.push_back(']');
  return EndValue();
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (failed_) return *this;
  if (levels_.empty() || !levels_.back().object || levels_.back().key_written) {
    Fail(ErrMalformedDocument);
    return *this;
  }
  Level& top = levels_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  top.key_written = true;
  NewLine();
  AppendQuoted(out_, key);
  out_ += style_ == JsonStyle::Indented ? ": " : ":";
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  if (!BeginValue()) return *this;
  AppendQuoted(out_, v);
  return EndValue();
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  if (!BeginValue()) return *this;
  AppendInteger(out_, v);
  return EndValue();
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  if (!BeginValue()) return *this;
  AppendInteger(out_, v);
  return EndValue();
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (!BeginValue()) return *this;
  out_ += v ? "true" : "false";
  return EndValue();
}

JsonWriter& JsonWriter::Null() {
  if (!BeginValue()) return *this;
  out_ += "null";
  return EndValue();
}

JsonWriter& JsonWriter::Double(double v) {
  if (failed_) return *this;
  // Checked before BeginValue, so a NaN in a wrong place is reported as unsupported, not as
  // malformed.
  if (std::isnan(v)) {
    Fail(Error::New(std::string(ErrUnsupportedValue.text) + ": NaN", &ErrUnsupportedValue));
    return *this;
  }
  if (std::isinf(v)) {
    Fail(Error::New(std::string(ErrUnsupportedValue.text) + (v > 0 ? ": +Inf" : ": -Inf"),
                    &ErrUnsupportedValue));
    return *this;
  }
  if (!BeginValue()) return *this;
  AppendDouble(out_, v);
  return EndValue();
}

JsonWriter& JsonWriter::Time(const quibo::Time& t) {
  if (failed_) return *this;
  // Formatted first, so a failure reports the formatter's own error; String then checks the place
  // and adds the quotes.
  Result<std::string> text = FormatRFC3339Nano(t);
  if (!text) {
    Fail(text.error());
    return *this;
  }
  return String(*text);
}

Result<std::string> JsonWriter::Finish() {
  // A level left open or a missing root value makes the document incomplete.
  if (!failed_ && (!levels_.empty() || !root_done_)) Fail(ErrMalformedDocument);
  std::string out = std::move(out_);
  Error err = std::move(err_);
  // Saved because the assignment below replaces the whole writer, this flag included, with a new
  // one of the same style.
  const bool failed = failed_;
  *this = JsonWriter(style_);
  if (failed) return err;
  return out;
}

Result<Bytes> JsonWriter::FinishBytes() {
  Result<std::string> text = Finish();
  if (!text) return text.error();
  return Bytes(text->begin(), text->end());
}

}  // namespace quibo

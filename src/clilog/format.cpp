/*
 * Expands a Go-style format text and its typed arguments into one string, for log lines and error
 * messages. One pass goes through the text from left to right: each directive is parsed into a
 * fmtSpec, the next argument is turned into text by formatOne, and pad then brings that text to
 * its width. Mistakes in a format are not thrown but written into the result as "%!" markers, so
 * the rest of the message survives. Sprintf returns just the text, while errorf also passes on the
 * sentinel of the first error given to %w. The functions here keep no state between calls.
 */
#include "clilog/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/double_text.h"
#include "base/utf8.h"

namespace quibo::clilog {
namespace {

struct fmtSpec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// These are the type names shown in "%!" markers, such as "%!d(string=abc)". They are Go's names,
// whatever C++ type the caller passed.
const char* kindName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Err: return "error";
    case Arg::Kind::Dur: return "time.Duration";
    case Arg::Kind::IntList: return "[]int";
    case Arg::Kind::UintList: return "[]uint";
    case Arg::Kind::StrList: return "[]string";
    case Arg::Kind::Ptr: return "pointer";
  }
  return "?";
}

// Decides what quote may copy as it stands. Besides the ASCII controls it refuses 0x80 to 0x9F,
// the soft hyphen, the line and paragraph separators and the byte order mark, which would be
// invisible or break the line.
bool printable(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

const char kHexLower[] = "0123456789abcdef";

// Go's strconv.Quote.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeAt(s, i);
    // A real U+FFFD in the text also decodes to RuneError, so the sequence length tells the two
    // apart. A byte that does not decode is written as \xNN and skipped alone, and decoding
    // resumes at the very next byte.
    if (r == utf8::RuneError && utf8::SequenceLength(s, i) == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      utf8::Append(out, r);
    } else if (r < 0x80 || r == 0x7F) {
      out += "\\x";
      out += kHexLower[r >> 4];
      out += kHexLower[r & 15];
    } else {
      char buf[16];
      if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
      else std::snprintf(buf, sizeof buf, "\\U%08x", r);
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Applies the width to finished text, so it must run after sign, prefix and precision are in
// place. Text already as wide as asked is returned uncut. The minus flag is tested first and
// therefore wins over zero filling, and text that is not numeric is filled with blanks even under
// the zero flag.
std::string pad(std::string s, const fmtSpec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  std::size_t n = static_cast<std::size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after a sign or a 0x prefix.
    std::size_t at = 0;
    // For %08d, "-42" lacks five characters; they go in at index 1 and give "-0000042". For
    // %#010x, "0xff" lacks six, which go in at index 2 and give "0x000000ff".
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
    if (s.size() >= at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X')) at += 2;
    return s.insert(at, n, '0');
  }
  return std::string(n, ' ') + s;
}

// Takes magnitude and sign separately, so the full range of both signed and unsigned 64-bit values
// fits. Negative numbers in hex, octal or binary thus show a minus sign and not two's complement:
// -255 under %x is "-ff".
std::string formatUnsigned(std::uint64_t v, bool neg, const fmtSpec& sp, char verb) {
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs at least once, so that zero gives "0" and not an empty text. Digits come out
  // lowest first, hence the insertion at the front.
  do {
    digits.insert(digits.begin(), set[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  } while (v != 0);
  // Precision is a minimum count of digits and does not include the sign: %+.5d of 42 gives
  // "+00042".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  std::string prefix;
  if (neg) prefix = "-";
  else if (sp.plus) prefix = "+";
  else if (sp.space) prefix = " ";
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    else if (base == 8) prefix += "0";
    else if (base == 2) prefix += "0b";
  }
  return prefix + digits;
}

// Go's %v / %g with the shortest digits that read back the same double.
std::string shortestG(double v, const fmtSpec& sp) {
  // NaN and the infinities are returned before any digits are asked for, and the sign flags do not
  // touch them: %+v of NaN stays "NaN".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = ShortestDigits(v);
  const bool neg = d.negative;
  d.negative = false;  // the sign goes in front with the flags below
  // Like Go, the choice between plain and exponent form uses precision 6 for shortest output.
  std::string out;
  if (d.exponent < -4 || d.exponent >= 6) {
    out = d.scientific;
  } else {
    AppendPlainDecimal(out, d);
  }
  if (neg) out = "-" + out;
  else if (sp.plus) out = "+" + out;
  else if (sp.space) out = " " + out;
  return out;
}

// Uses std::to_chars because it ignores the locale, so the decimal point is always a dot. The
// result code is not looked at, since the buffer has room for the sign, the integer digits, the
// point and prec decimals.
std::string toChars(double v, std::chars_format f, int prec) {
  // Wide enough for every double in fixed form (309 integer digits) plus the fraction.
  std::string buf(static_cast<std::size_t>(400 + prec), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, f, prec);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

// %f, %e and %g with a precision, as printf writes them in the C locale, whatever locale the
// process runs under: this text goes to ffmpeg, JSON and the radio.
std::string formatFloat(double v, const fmtSpec& sp, char verb) {
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) return shortestG(v, sp);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const int prec = sp.prec < 0 ? 6 : sp.prec;
  std::string out;
  switch (verb) {
    case 'f': case 'F':
      out = toChars(v, std::chars_format::fixed, prec);
      break;
    case 'e': case 'E':
      out = toChars(v, std::chars_format::scientific, prec);
      break;
    default: {  // g, G
      // A precision of 0 counts as 1 here, as in printf, because %g counts significant digits and
      // needs at least one.
      const int p = prec == 0 ? 1 : prec;
      if (!sp.sharp) {
        out = toChars(v, std::chars_format::general, p);
        break;
      }
      // With # the trailing zeros stay: printf's choice of form, without the trimming.
      out = toChars(v, std::chars_format::scientific, p - 1);
      // The exponent is read from the text already rounded to p digits, not from v, since rounding
      // can raise it. With %#.3g, 9.999 becomes "1.00e+01", so x is 1 and the fixed form gets 3 -
      // 1 - 1 = 1 decimal: "10.0".
      const int x = std::atoi(out.c_str() + out.find('e') + 1);
      if (x < p && x >= -4) out = toChars(v, std::chars_format::fixed, p - 1 - x);
      break;
    }
  }
  // The # flag promises a decimal point even with no decimals after it: %#.0f of 3 gives "3.", and
  // %#.0e of 1 gives "1.e+00", with the point before the exponent.
  if (sp.sharp && out.find('.') == std::string::npos) {
    const std::size_t e = out.find('e');
    out.insert(e == std::string::npos ? out.size() : e, 1, '.');
  }
  if (verb == 'E' || verb == 'G') {
    for (char& c : out) {
      if (c == 'e') c = 'E';
    }
  }
  // Testing the text and not v < 0 also covers negative zero, which already carries its minus.
  if (out[0] != '-') {
    if (sp.plus) out.insert(0, 1, '+');
    else if (sp.space) out.insert(0, 1, ' ');
  }
  return out;
}

// Two digits per byte with nothing between them. Empty text stays empty even with #, with no lone
// "0x".
std::string hexOfBytes(std::string_view s, bool upper, bool sharp) {
  std::string out;
  if (sharp && !s.empty()) out = upper ? "0X" : "0x";
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC2 would be
  // negative and index outside the table.
  for (unsigned char c : s) {
    out += set[c >> 4];
    out += set[c & 15];
  }
  return out;
}

// Declared ahead because the two call each other: formatOne uses it for list elements, and it uses
// formatOne to show the value.
std::string badVerb(char verb, const Arg& a);

// Formats one argument for one verb (without width padding); ok=false for a verb that does not fit.
std::string formatOne(const Arg& a, const fmtSpec& sp, bool& numeric, bool& ok) {
  char verb = sp.verb;
  numeric = false;
  ok = true;
  switch (a.kind()) {
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind() == Arg::Kind::Int && a.AsInt() < 0;
      // The magnitude is negated in unsigned arithmetic because the lowest 64-bit value has no
      // positive signed counterpart. Here it gives 9223372036854775808, and neg supplies the sign.
      std::uint64_t mag = a.kind() == Arg::Kind::Int
                              ? (neg ? 0 - static_cast<std::uint64_t>(a.AsInt())
                                     : static_cast<std::uint64_t>(a.AsInt()))
                              : a.AsUint();
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b':
          numeric = true;
          return formatUnsigned(mag, neg, sp, verb == 'v' ? 'd' : verb);
        case 'c': {
          std::string s;
          // A negative number or one beyond 0x10FFFF is no code point and prints as U+FFFD. The
          // range is tested before narrowing to 32 bits, or 0x100000041 would wrap round to the
          // letter A.
          utf8::Append(s, neg ? 0xFFFD : static_cast<std::uint32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
          return s;
        }
        case 'q': {
          std::string s;
          utf8::Append(s, neg ? 0xFFFD : static_cast<std::uint32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
          // The single quote is handled here because quote leaves it alone, and it would end the
          // literal early.
          if (s == "'") return "'\\''";
          std::string q = quote(s);
          // The double quotes that quote puts around its result are swapped for single ones,
          // keeping the escapes: 10 gives '\n'.
          return "'" + q.substr(1, q.size() - 2) + "'";
        }
        case 'f': case 'F': case 'e': case 'g':
          break;
        default:
          break;
      }
      ok = false;
      return {};
    }
    case Arg::Kind::Float:
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          numeric = true;
          return formatFloat(a.AsFloat(), sp, verb);
        default:
          ok = false;
          return {};
      }
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') return a.AsUint() ? "true" : "false";
      ok = false;
      return {};
    case Arg::Kind::Str:
    case Arg::Kind::Err:
    case Arg::Kind::Dur: {
      std::string text;
      if (a.kind() == Arg::Kind::Str) text = std::string(a.AsStr());
      else if (a.kind() == Arg::Kind::Err) text = a.AsErr().Message();
      else text = DurationText(std::chrono::nanoseconds(a.AsInt()));
      // A duration reads as text under most of its verbs, but %d prints the bare nanoseconds: 1.5
      // seconds is "1.5s" with %v and 1500000000 with %d.
      if (a.kind() == Arg::Kind::Dur && verb == 'd') {
        numeric = true;
        std::int64_t n = a.AsInt();
        return formatUnsigned(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n),
                              n < 0, sp, 'd');
      }
      switch (verb) {
        case 'v': case 's': case 'w':
          // For text, precision is a maximum: %.3s of "abcdef" gives "abc". It has no effect on
          // %q, %x and %X, which use the whole text.
          if (sp.prec >= 0 && static_cast<int>(text.size()) > sp.prec) {
            text.resize(static_cast<std::size_t>(sp.prec));
          }
          return text;
        case 'q': return quote(text);
        case 'x': return hexOfBytes(text, false, sp.sharp);
        case 'X': return hexOfBytes(text, true, sp.sharp);
        default:
          ok = false;
          return {};
      }
    }
    case Arg::Kind::IntList:
    case Arg::Kind::UintList:
    case Arg::Kind::StrList: {
      std::string out = "[";
      fmtSpec inner = sp;
      inner.width = -1;
      bool first = true;
      // Each element is formatted with the verb and flags of the list, so %x of 10 and 255 gives
      // "[a ff]". An element that does not fit gets its own marker, as in "[%!f(int=1)
      // %!f(int=2)]", while the list itself still counts as formatted. The width is left to the
      // caller, which pads the whole list.
      auto add = [&](const Arg& e) {
        bool n2 = false, ok2 = true;
        std::string s = formatOne(e, inner, n2, ok2);
        if (!ok2) s = badVerb(verb, e);
        if (!first) out += ' ';
        first = false;
        out += s;
      };
      if (a.kind() == Arg::Kind::IntList)
        for (auto v : a.AsIntList()) add(Arg(v));
      else if (a.kind() == Arg::Kind::UintList)
        for (auto v : a.AsUintList()) add(Arg(v));
      else
        for (const auto& v : a.AsStrList()) add(Arg(v));
      out += ']';
      return out;
    }
    case Arg::Kind::Ptr:
      if (verb == 'v' || verb == 'p') {
        // A fresh spec is used, so the caller's flags and precision do not alter the address. As
        // numeric stays false, a width is filled with blanks even under the zero flag.
        fmtSpec h;
        h.sharp = true;
        return formatUnsigned(a.AsUint(), false, h, 'x');
      }
      ok = false;
      return {};
  }
  ok = false;
  return {};
}

// The verb v fits every kind of argument, so this cannot end up in badVerb again; ok needs no
// check and the recursion between them stops.
std::string valueText(const Arg& a) {
  fmtSpec v;
  v.verb = 'v';
  bool n = false, ok = true;
  return formatOne(a, v, n, ok);
}

std::string badVerb(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + kindName(a) + "=" + valueText(a) + ")";
}

// Arguments are taken strictly in order through it, which moves only forward. A wrapped of nullptr
// means the caller has no use for the error behind %w, which then prints as %v would.
std::string format(std::string_view fmt, std::initializer_list<Arg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16);
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      std::size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    fmtSpec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      // Minus cancels zero whichever comes first: it clears the flag when seen later, and a later
      // 0 is ignored once minus is set.
      if (f == '-') { sp.minus = true; sp.zero = false; }
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    // Reads a number or a * for width or precision and leaves dst as it was when there is neither.
    // An argument that is not an integer is not consumed by *, so it is still there for the verb.
    auto readNum = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (it != args.end() && (it->kind() == Arg::Kind::Int || it->kind() == Arg::Kind::Uint)) {
          dst = static_cast<int>(it->kind() == Arg::Kind::Int ? it->AsInt() : static_cast<std::int64_t>(it->AsUint()));
          ++it;
        }
        return;
      }
      int n = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = n * 10 + (fmt[i] - '0');
        // Capping at every digit keeps n * 10 within int, however many digits the format holds.
        if (n > 1'000'000) n = 1'000'000;
        any = true;
        ++i;
      }
      if (any) dst = n;
    };
    readNum(sp.width);
    if (sp.width < 0 && sp.width != -1) { sp.minus = true; sp.width = -sp.width; }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point with no number after it means precision 0, so %.f prints no decimals.
      sp.prec = 0;
      readNum(sp.prec);
      if (sp.prec < 0) sp.prec = -1;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character; the verbs we know are ASCII.
    auto [r, n] = utf8::DecodeAt(fmt, i);
    i += n;
    // A percent sign takes no argument of its own, so this test has to come before the check for a
    // missing one.
    if (r == '%') {
      out += '%';
      continue;
    }
    // A verb outside ASCII becomes '?', which fits no kind, so the argument still shows up in a
    // marker such as "%!?(int=5)".
    sp.verb = r < 0x80 ? static_cast<char>(r) : '?';
    if (it == args.end()) {
      // The directive is marked and the loop goes on, so later text is kept: "%d %d end" with the
      // single argument 1 gives "1 %!d(MISSING) end".
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const Arg& a = *it++;
    // Only the first error given to %w is remembered; later ones are printed but not wrapped. An
    // error printed with %v or %s is not wrapped either.
    if (sp.verb == 'w' && a.kind() == Arg::Kind::Err && wrapped != nullptr && *wrapped == nullptr) {
      *wrapped = &a.AsErr();
    }
    bool numeric = false, ok = true;
    std::string s = formatOne(a, sp, numeric, ok);
    if (!ok) {
      out += badVerb(sp.verb, a);
      continue;
    }
    out += pad(std::move(s), sp, numeric);
  }
  // Arguments left over are listed with type and value, so one forgotten in the format is still
  // visible: "%!(EXTRA int=3)".
  if (it != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; it != args.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += std::string(kindName(*it)) + "=" + valueText(*it);
    }
    out += ")";
  }
  return out;
}

// Go's fmtFrac: writes the fraction of v/10^prec without trailing zeros; returns v/10^prec.
std::uint64_t fracPart(std::string& tail, std::uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    // Digits come lowest first, so nothing is kept until the first one that is not zero, which
    // drops the trailing zeros. For 1,500,000 with prec 6 only the 5 is kept: tail "ms" becomes
    // ".5ms" and 1 is returned. A fraction of zero leaves tail without a point.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail = "." + digits + tail;
  return v;
}

}  // namespace

std::string Sprintf(std::string_view fmt, std::initializer_list<Arg> args) {
  return format(fmt, args, nullptr);
}

// Writes a duration as Go does, in hours, minutes and seconds, or in a single smaller unit when it
// is under one second.
std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Zero has no natural smaller unit, and without this line it would come out as "0ns".
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1'000ULL) { prec = 0; unit = "ns"; }
    else if (u < 1'000'000ULL) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    std::string tail = unit;
    u = fracPart(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    // For 90.5 seconds tail becomes ".5s" and u is 90; 90 % 60 gives "30.5s", and the minute left
    // over makes "1m30.5s". Once a larger unit is present the smaller ones are kept even at zero,
    // so an hour is "1h0m0s".
    u = fracPart(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace detail {

Error errorf(std::string_view fmt, std::initializer_list<Arg> args) {
  // This points at an error held through args, so it is read before returning and not stored.
  // Without a %w the new error gets a null sentinel.
  const Error* wrapped = nullptr;
  std::string msg = format(fmt, args, &wrapped);
  return Error::New(std::move(msg), wrapped != nullptr ? wrapped->Sentinel() : nullptr);
}

}  // namespace detail
}  // namespace quibo::clilog

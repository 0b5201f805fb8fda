/*
 * Turns the bytes received so far into a parsed request, a refusal with its status, or a call for
 * more bytes. ParseRequest first cuts the head into lines, then checks the request line, has
 * SplitTarget and PercentDecode take the target apart, and reads the headers last. No state is
 * kept between calls, so after Incomplete the caller passes the whole buffer again, grown by the
 * new bytes. The string views used on the way point into that buffer; what ends up in the Request
 * is copied.
 */
#include "cliauth/request.h"

#include <cctype>

namespace quibo::cliauth {

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold for bytes from 0x80 up.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Gives -1 for a character that is no hexadecimal digit; PercentDecode relies on that to refuse a
// bad escape.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only s is lowered, so prefix has to be given in lower case or it can never match.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ParseResult Refuse(ParseStatus status, int code, std::string reason) {
  ParseResult r;
  r.Status = status;
  r.ErrorStatus = code;
  r.Reason = std::move(reason);
  return r;
}

ParseResult Malformed(std::string reason) {
  return Refuse(ParseStatus::Malformed, 400, std::move(reason));
}

// Splits the target into path and query; false when it is in no form a browser sends.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  // The asterisk form, which HTTP uses with OPTIONS, names no path and is passed on unchanged.
  if (target == "*") {
    path = target;
    query = {};
    return true;
  }
  std::string_view rest = target;
  // front() needs a non-empty target; ParseRequest refuses an empty one before it calls this.
  if (rest.front() != '/') {
    std::size_t scheme_len = 0;
    if (StartsWithNoCase(rest, "http://")) {
      scheme_len = 7;
    } else if (StartsWithNoCase(rest, "https://")) {
      scheme_len = 8;
    } else {
      return false;
    }
    rest.remove_prefix(scheme_len);
    // Absolute form: scheme and host are dropped and the rest is read like a plain path. A host
    // with nothing after it, or followed directly by "?a=1", leaves an empty path, which
    // ParseRequest turns into "/".
    std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The fragment is cut before the query is looked for, so a "?" inside the fragment does not
  // start a query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    path = rest;
    query = {};
  } else {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the "%". For "%4" the check is 0 + 2 >= 2 and fails the
      // input; for "%41" it is 2 >= 3, so decoding goes on and gives 4 * 16 + 1 = 65, the letter
      // A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
      int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Params ParseQuery(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // The ";" test looks at the raw pair, so an encoded one ("%3B") is still accepted as data.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decoding comes after the splits at "&" and "=", so encoded separators stay part of the text:
    // "a=1%262" is one pair, a with the value "1&2".
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// An absent key and a key with an empty value give the same result; a caller that must tell them
// apart has to search params itself.
std::string FirstValue(const Params& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

ParseResult ParseRequest(ByteView data) {
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());

  // Cut the head into lines (CRLF or a bare LF) up to the first empty line after the request
  // line. Blank lines before the request line are skipped.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  std::size_t head_end = std::string_view::npos;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) break;
    // A line ending beyond the cap counts as not found. More than kMaxRequestHead bytes are then
    // present, so the size check after the loop answers 431.
    if (nl + 1 > kMaxRequestHead) break;
    std::string_view line = all.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) continue;
      head_end = pos;
      break;
    }
    // lines also holds the request line, so the limit is reached at 101 entries: the request line
    // and 100 headers pass, and one more header is refused.
    if (lines.size() > kMaxHeaderLines) {
      return Refuse(ParseStatus::TooLarge, 431, "too many header lines");
    }
    lines.push_back(line);
  }
  // A head that ends exactly at the cap is accepted above. The same number of bytes without an end
  // is refused, since the blank line could only come past the cap.
  if (head_end == std::string_view::npos) {
    if (all.size() >= kMaxRequestHead) {
      return Refuse(ParseStatus::TooLarge, 431, "request head too large");
    }
    // A request line that cannot fit cannot become valid.
    if (lines.empty() && all.size() > kMaxRequestTarget + 64 &&
        all.find('\n') == std::string_view::npos) {
      return Refuse(ParseStatus::TooLarge, 414, "request target too long");
    }
    ParseResult r;
    r.Status = ParseStatus::Incomplete;
    return r;
  }

  // Stops NUL, a stray CR and other control bytes before any field is read. Tab is let through
  // because header values may contain it, and so are bytes from 0x80 up.
  for (std::string_view line : lines) {
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Malformed("control byte in request head");
    }
  }

  // Request line: method SP target SP version.
  std::string_view first = lines[0];
  std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return Malformed("malformed request line");
  std::size_t sp2 = first.find(' ', sp1 + 1);
  // Exactly two blanks are allowed, so a doubled blank between method and target is refused
  // instead of being read as an empty target.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
    return Malformed("malformed request line");
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!IsToken(method)) return Malformed("malformed method");
  if (target.empty()) return Malformed("empty request target");
  if (target.size() > kMaxRequestTarget) {
    return Refuse(ParseStatus::TooLarge, 414, "request target too long");
  }
  // Tests for tab again, which the check over the whole head lets through but a target may not
  // contain.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Malformed("malformed request target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Malformed("unsupported HTTP version");

  ParseResult r;
  r.Req.Method = std::string(method);
  r.Req.Target = std::string(target);
  std::string_view path, query;
  if (!SplitTarget(target, path, query)) return Malformed("malformed request target");
  // "+" stays a plus in a path; only the query form reads it as a blank. Because the split came
  // first, an encoded "?" ("%3F") remains part of the path.
  auto decoded = PercentDecode(path, false);
  if (!decoded) return Malformed("malformed escape in path");
  r.Req.Path = decoded->empty() ? "/" : std::move(*decoded);
  r.Req.RawQuery = std::string(query);
  r.Req.Query = ParseQuery(query);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // front() is valid because the loop that filled lines stores no empty line. A leading blank
    // would continue the previous header, a form that is refused here, not joined.
    if (line.front() == ' ' || line.front() == '\t') return Malformed("folded header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("header line without colon");
    std::string_view name = line.substr(0, colon);
    // A blank is no token character, so "Host : x" is refused along with an empty name.
    if (!IsToken(name)) return Malformed("malformed header name");
    r.Req.Headers.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  r.Status = ParseStatus::Complete;
  // Counted from the start of data, so blank lines skipped before the request line are included.
  r.Consumed = head_end;
  return r;
}

}  // namespace quibo::cliauth

/*
 * Builds request URLs from a base URL and an operation's path. EscapePathSegment makes an id fit
 * into one segment, and BuildURL joins the base's path prefix with the operation's path, cleans
 * the result and reattaches the query.
 */
#include "serverapi/path.h"

#include <vector>

#include "clilog/format.h"
#include "serverapi/errors.h"

namespace quibo::serverapi {
namespace {

// Everything else is escaped, notably "/", "?", "%" and the bytes of non-ASCII characters.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':': case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Lexical clean of a "/"-rooted path: "." dropped, ".." removes the segment before it (never
// above the root), empty segments folded.
std::string cleanPath(std::string_view p) {
  // The views point into p, so they are joined before returning. As an example, "/v1//a/../b/"
  // leaves v1 and b and gives "/v1/b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (auto seg : out) {
    joined += '/';
    joined.append(seg);
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::string EscapePathSegment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    // Unsigned, so that a high byte gives a valid index below: 0xC3 splits into 12 and 3 and
    // becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Result<QUrl> BuildURL(std::string_view base_url, std::string_view path) {
  QUrl base(QString::fromUtf8(base_url.data(), static_cast<qsizetype>(base_url.size())),
            QUrl::StrictMode);
  // An empty base is a URL without scheme or host: it fails only when sent.
  if (!base_url.empty() && !base.isValid()) {
    return clilog::Errorf("build url: %w",
                          Error::New(base.errorString().toStdString(), &ErrBuildURL));
  }
  std::string_view proper = path;
  std::string_view query;
  // Split off first, so that dots or slashes in the query are not cleaned as path segments.
  if (auto q = path.find('?'); q != std::string_view::npos) {
    proper = path.substr(0, q);
    query = path.substr(q);
  }
  std::string joined = base.path(QUrl::FullyEncoded).toStdString();
  // A doubled slash does no harm: "/v1" and "/me" join as "/v1//me", which cleanPath folds to
  // "/v1/me".
  joined += '/';
  joined.append(proper);
  std::string cleaned = cleanPath(joined);
  // cleanPath drops a trailing slash, so one that the caller wrote is put back, except at the
  // root, which already ends in one.
  if (!proper.empty() && proper.back() == '/' && cleaned.back() != '/') cleaned += '/';

  std::string full = base.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                         .toString(QUrl::FullyEncoded)
                         .toStdString();
  full += cleaned;
  full.append(query);
  // Parsed as already encoded text, so a "%2F" from EscapePathSegment stays an escape and does not
  // become a separator.
  QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(full), QUrl::TolerantMode);
  if (!url.isValid()) {
    return clilog::Errorf("build url: %w",
                          Error::New(url.errorString().toStdString(), &ErrBuildURL));
  }
  return url;
}

}  // namespace quibo::serverapi

/*
 * Turns the typed camera address into host:port, path and credentials, and answers the camera's
 * RTSP authentication challenges with Authorization header values. An address goes through
 * ParseDroneRTSPAddr once; a challenge becomes an rtspAuthState through newRTSPAuthState, whose
 * authorizationHeader then builds a value for each request. Text that ends up in a header is
 * checked first for control characters and double quotes, because digestHeader writes it between
 * quotes without escaping. The state carries the nonce and its use count, so it has to be kept
 * between requests answered under the same challenge.
 */
#include "proxyrun/rtsp_auth.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/host_port.h"
#include "proxyrun/rtsp_framer.h"
#include "rtsp/text.h"
#include "clilog/format.h"

namespace quibo::proxyrun {

namespace {

using rtspmsg::Lower;
using rtsp::detail::TrimSpace;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The typed address for an error text: everything between "://" and the last "@" is user
// information however the URL parser would read it, so its password part (or all of it, when
// the user part is odd) becomes "***".
std::string masked(std::string_view s) {
  const std::size_t scheme = s.find("://");
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  // Without a "://" in front of the "@" there is no telling where the user information starts, so
  // everything before the "@" is hidden.
  if (scheme == std::string_view::npos || at < scheme + 3) {
    return "***@" + std::string(s.substr(at + 1));
  }
  const std::string_view ui = s.substr(scheme + 3, at - scheme - 3);
  const std::size_t colon = ui.find(':');
  std::string user(colon == std::string_view::npos ? ui : ui.substr(0, colon));
  if (user.find_first_of("/?#") != std::string::npos) user = "***";
  return std::string(s.substr(0, scheme + 3)) + user +
         (colon == std::string_view::npos ? "" : ":***") + "@" + std::string(s.substr(at + 1));
}

// The %q takes the masked text, never the raw input.
const char* kFormHint = "must be host:port or rtsp://[user:pass@]host:port[/path] (got %q)";

}  // namespace

Result<void> rejectControlChars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c == 127) {
      return Error::New("control character not allowed in drone RTSP address");
    }
  }
  return {};
}

// A quote would end the quoted parameter early and let the rest of the value pass as further
// parameters; a control character such as CR or LF could start a new header line.
Result<void> rejectHeaderReflectionHazards(std::string_view s) {
  if (auto r = rejectControlChars(s); !r) return r;
  if (s.find('"') != std::string_view::npos) {
    return Error::New("double-quote not allowed in a reflected auth challenge parameter");
  }
  return {};
}

// Blank input succeeds with every field empty, so a caller has to test hostPort before using it.
// The bare host:port form leaves path, user and pass empty; only the URL form fills them.
Result<DroneRTSPAddr> ParseDroneRTSPAddr(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  DroneRTSPAddr out;
  if (text.empty()) return out;
  const std::string shown = masked(text);
  if (text.find("://") == std::string_view::npos) {
    std::string host, port;
    if (!SplitHostPort(std::string(text), host, port)) {
      return Error::New(clilog::Format(kFormHint, shown) + ": address " + shown +
                        ": missing port in address");
    }
    if (host.empty() || port.empty()) return Error::New(clilog::Format(kFormHint, shown));
    if (auto r = rejectHeaderReflectionHazards(text); !r) return r.error();
    out.hostPort = std::string(text);
    return out;
  }
  const QUrl url(QString::fromStdString(std::string(text)), QUrl::TolerantMode);
  if (!url.isValid()) {
    // Qt's own error text quotes the whole input, password included.
    return Error::New(clilog::Format("invalid RTSP URL: parse %q: malformed URL", shown));
  }
  const std::string scheme = Lower(url.scheme().toStdString());
  if (scheme != "rtsp") {
    return Error::New(clilog::Format("unsupported scheme %q (want rtsp)", scheme));
  }
  const std::string host = url.host(QUrl::FullyDecoded).toStdString();
  if (host.empty()) return Error::New(clilog::Format("URL missing host:port: %s", shown));
  // QUrl reports -1 when the URL names no port; no default of 554 is assumed.
  if (url.port() < 0) {
    return Error::New("URL host must include port (e.g. rtsp://host:554/path)");
  }
  const std::string port = std::to_string(url.port());
  out.path = url.path(QUrl::FullyDecoded).toStdString();
  out.user = url.userName(QUrl::FullyDecoded).toStdString();
  out.pass = url.password(QUrl::FullyDecoded).toStdString();
  // The checks run on the decoded parts, since percent-encoding hides characters from a check of
  // the raw text: "%0D%0A" in a path becomes a line break and "%22" a quote only after decoding.
  for (std::string_view part : {std::string_view(host), std::string_view(port),
                                std::string_view(out.path), std::string_view(out.user)}) {
    if (auto r = rejectHeaderReflectionHazards(part); !r) return r.error();
  }
  // Quotes are allowed in the password because it never appears literally in a header: Digest
  // hashes it and Basic encodes it in base64.
  if (auto r = rejectControlChars(out.pass); !r) return r.error();
  out.hostPort = JoinHostPort(host, port);
  return out;
}

std::pair<std::string, std::string> splitAuthScheme(std::string_view challenge) {
  const std::string_view c = TrimSpace(challenge);
  const std::size_t sp = c.find(' ');
  if (sp == std::string_view::npos) return {Lower(c), ""};
  return {Lower(c.substr(0, sp)), std::string(TrimSpace(c.substr(sp + 1)))};
}

// Names are lowercased and a repeated name keeps its last value. Commas inside quotes belong to
// the value: realm="a,b", nonce=xyz gives realm "a,b" and nonce "xyz".
std::map<std::string, std::string> parseAuthParams(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string_view rest = TrimSpace(text);
  while (!rest.empty()) {
    const std::size_t eq = rest.find('=');
    // A tail without "=" ends the parsing; the parameters collected so far are kept.
    if (eq == std::string_view::npos) break;
    const std::string name = Lower(TrimSpace(rest.substr(0, eq)));
    std::string_view v = TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      const std::size_t close = v.find('"', 1);
      // An unterminated quote takes all the remaining text as its value.
      if (close == std::string_view::npos) {
        value = std::string(v.substr(1));
        v = {};
      } else {
        value = std::string(v.substr(1, close - 1));
        v = v.substr(close + 1);
      }
    } else {
      const std::size_t comma = v.find(',');
      value = std::string(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
    out[name] = std::string(TrimSpace(value));
    rest = TrimSpace(v);
    // The quoted branch stops right behind the closing quote, so its separating comma is still
    // here; the unquoted branch has already consumed its own.
    if (!rest.empty() && rest.front() == ',') rest = TrimSpace(rest.substr(1));
  }
  return out;
}

std::string md5Hex(std::string_view s) {
  return QCryptographicHash::hash(QByteArray(s.data(), static_cast<qsizetype>(s.size())),
                                  QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

// Gives two hex digits per byte, so n = 8 yields 16 characters.
Result<std::string> randomHex(int n) {
  QByteArray b(n, '\0');
  QRandomGenerator::system()->generate(b.begin(), b.end());
  return b.toHex().toStdString();
}

// Takes one challenge per line. The first usable Digest challenge wins even when Basic is listed
// before it; Basic is the fallback. The first Digest error is remembered and returned only if no
// Basic challenge exists.
Result<rtspAuthState> newRTSPAuthState(std::string_view challenges) {
  std::vector<std::pair<std::string, std::string>> all;
  std::size_t at = 0;
  while (at <= challenges.size()) {
    std::size_t nl = challenges.find('\n', at);
    if (nl == std::string_view::npos) nl = challenges.size();
    all.push_back(splitAuthScheme(challenges.substr(at, nl - at)));
    at = nl + 1;
  }
  std::optional<Error> digestErr;
  for (const auto& [scheme, rest] : all) {
    if (scheme != "digest") continue;
    const auto p = parseAuthParams(rest);
    rtspAuthState s;
    s.scheme_ = "digest";
    s.realm_ = p.count("realm") ? p.at("realm") : "";
    if (auto r = rejectHeaderReflectionHazards(s.realm_); !r) {
      if (!digestErr) digestErr = r.error().Wrap("challenge realm");
      continue;
    }
    s.nonce_ = p.count("nonce") ? p.at("nonce") : "";
    s.opaque_ = p.count("opaque") ? p.at("opaque") : "";
    if (s.nonce_.empty()) {
      if (!digestErr) digestErr = Error::New("digest challenge missing nonce");
      continue;
    }
    Result<void> hz = rejectHeaderReflectionHazards(s.nonce_);
    if (hz) hz = rejectHeaderReflectionHazards(s.opaque_);
    if (!hz) {
      if (!digestErr) digestErr = hz.error().Wrap("digest challenge");
      continue;
    }
    const std::string alg = p.count("algorithm") ? p.at("algorithm") : "";
    const std::string algU = upper(TrimSpace(alg));
    // A missing algorithm counts as MD5, and the comparison ignores case.
    if (!algU.empty() && algU != "MD5") {
      if (!digestErr) {
        digestErr = Error::New(clilog::Format("digest algorithm %q not supported (only MD5)", alg));
      }
      continue;
    }
    const std::string qop = p.count("qop") ? p.at("qop") : "";
    if (!qop.empty()) {
      bool auth = false;
      std::size_t q = 0;
      // The server may offer a list: "auth-int, auth" is accepted because one entry is "auth".
      // Without a qop, qop_ stays unset and digestHeader uses the shorter response without count
      // and cnonce.
      while (q <= qop.size()) {
        std::size_t c = qop.find(',', q);
        if (c == std::string::npos) c = qop.size();
        if (Lower(TrimSpace(std::string_view(qop).substr(q, c - q))) == "auth") auth = true;
        q = c + 1;
      }
      if (!auth) {
        if (!digestErr) {
          digestErr = Error::New(clilog::Format(
              "digest qop=%q not supported (only unqualified \"auth\")", qop));
        }
        continue;
      }
      s.qop_ = "auth";
    }
    return s;
  }
  for (const auto& [scheme, rest] : all) {
    if (scheme != "basic") continue;
    const auto p = parseAuthParams(rest);
    rtspAuthState s;
    s.scheme_ = "basic";
    s.realm_ = p.count("realm") ? p.at("realm") : "";
    // A bad Basic realm ends the search at once and takes precedence over a remembered Digest
    // error.
    if (auto r = rejectHeaderReflectionHazards(s.realm_); !r) return r.error().Wrap("challenge realm");
    return s;
  }
  if (digestErr) return *digestErr;
  return Error::New(
      clilog::Format("no supported auth scheme in challenge: %q", std::string(challenges)));
}

// For Digest, method and uri must be those of the request being sent, as both are hashed into the
// response; a value made for DESCRIBE does not fit SETUP. Basic ignores them.
Result<std::string> rtspAuthState::authorizationHeader(std::string_view method,
                                                       std::string_view uri,
                                                       std::string_view user,
                                                       std::string_view pass) {
  if (scheme_ == "basic") {
    const std::string cred = std::string(user) + ":" + std::string(pass);
    return "Basic " + QByteArray(cred.data(), static_cast<qsizetype>(cred.size()))
                          .toBase64()
                          .toStdString();
  }
  if (scheme_ == "digest") {
    if (qop_ == "auth") {
      auto cnonce = randomHex(8);
      if (!cnonce) return cnonce.error().Wrap("generate cnonce");
      // The server expects the count to grow with each use of a nonce, so it is raised before the
      // header is built, and not at all when no cnonce could be made.
      ++nc_;
      return digestHeader(method, uri, user, pass, *cnonce, nc_);
    }
    return digestHeader(method, uri, user, pass, "", 0);
  }
  return Error::New(clilog::Format("unsupported auth scheme: %q", scheme_));
}

// The user and uri are written between quotes as given, so they must already be free of quotes and
// control characters.
std::string rtspAuthState::digestHeader(std::string_view method, std::string_view uri,
                                        std::string_view user, std::string_view pass,
                                        std::string_view cnonce, std::uint32_t nc) const {
  const std::string u(user), p(pass), m(method), r(uri);
  const std::string ha1 = md5Hex(u + ":" + realm_ + ":" + p);
  const std::string ha2 = md5Hex(m + ":" + r);
  std::string response, extra;
  if (qop_ == "auth") {
    // Eight lowercase hex digits, so 10 becomes "0000000a". The same string goes into the hash and
    // the header, since the server recomputes the response from the text it receives.
    const std::string count = clilog::Format("%08x", nc);
    response = md5Hex(ha1 + ":" + nonce_ + ":" + count + ":" + std::string(cnonce) + ":" + qop_ +
                      ":" + ha2);
    extra = clilog::Format(", qop=%s, nc=%s, cnonce=\"%s\"", qop_, count, std::string(cnonce));
  } else {
    response = md5Hex(ha1 + ":" + nonce_ + ":" + ha2);
  }
  std::string v = clilog::Format(
      "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"%s", u,
      realm_, nonce_, r, response, extra);
  if (!opaque_.empty()) v += clilog::Format(", opaque=\"%s\"", opaque_);
  return v;
}

}  // namespace quibo::proxyrun

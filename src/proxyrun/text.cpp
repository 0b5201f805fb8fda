/*
 * Turns untrusted text into one-line log text, splits endpoint strings into host and port, and
 * turns a host into an address. The three functions share no state. Splitting leaves the port
 * unchecked, and resolving reports through a callback.
 */
#include <QHostInfo>
#include <QObject>

#include "base/utf8.h"
#include "clilog/format.h"
#include "proxyrun/proxyrun.h"

namespace quibo::proxyrun {

// The cut precedes escaping, so max bounds input bytes: each escaped byte grows to four
// characters, a tab becoming \x09. Escaping the backslash too keeps escapes unambiguous.
std::string LogSafe(std::string_view text, std::size_t max) {
  std::string_view kept = utf8::CutAtCharBoundary(text, max);
  std::string out;
  out.reserve(kept.size() + 8);
  for (unsigned char c : kept) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += clilog::Format("\\x%02x", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept.size() < text.size()) out += "...";
  return out;
}

// "[::1]:554" gives "::1" and "554"; bare "::1" fails because its first and last colons differ. On
// failure host and port stay untouched.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto c = addr.rfind(':');
  if (c == std::string::npos || addr.find(':') != c) return false;
  host = addr.substr(0, c);
  port = addr.substr(c + 1);
  return true;
}

// A literal calls done before this returns; a name calls it later.
void SystemResolve(const std::string& host, ResolveDone done) {
  QHostAddress literal;
  if (literal.setAddress(QString::fromStdString(host))) {
    done(literal);
    return;
  }
  QHostInfo::lookupHost(QString::fromStdString(host), [done](const QHostInfo& info) {
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
      std::string why = info.error() != QHostInfo::NoError ? info.errorString().toStdString()
                                                           : std::string("no address");
      done(Error::New(why, &ErrResolve));
      return;
    }
    // The first IPv4 address wins; without one, the first address stands.
    QHostAddress pick = info.addresses().front();
    for (const auto& a : info.addresses()) {
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        pick = a;
        break;
      }
    }
    done(pick);
  });
}

}  // namespace quibo::proxyrun

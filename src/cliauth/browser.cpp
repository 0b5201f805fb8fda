/*
 * Decides whether an address may go to the system's URL handler, and wraps a launcher so that this
 * decision comes first. The check scans the raw bytes, parses strictly, then looks at scheme and
 * host; the first step that fails returns an error quoting the address.
 */
#include <string>
#include <utility>

#include <QHostAddress>
#include <QString>
#include <QUrl>

#include "cliauth/cliauth.h"
#include "clilog/format.h"

namespace quibo::cliauth {

namespace {

// Takes localhost in any letter case or a literal loopback address. No name is looked up, so
// another name that resolves to this machine is refused.
bool IsLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress addr;
  return addr.setAddress(host) && addr.isLoopback();
}

Error Unsafe(std::string_view url, std::string_view why) {
  return Error::New(clilog::Format("%s %q: %s", ErrUnsafeBrowserURL.text, url, why),
                    &ErrUnsafeBrowserURL);
}

}  // namespace

Result<void> CheckBrowserURL(std::string_view url) {
  for (unsigned char c : url) {
    // Blanks, control bytes and backslashes are where URL readers disagree.
    if (c <= 0x20 || c == 0x7f || c == '\\') return Unsafe(url, "unexpected character");
  }
  QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!u.isValid() || u.isRelative()) return Unsafe(url, "not an absolute URL");
  const QString scheme = u.scheme().toLower();
  const QString host = u.host();
  if (scheme == QStringLiteral("https") && !host.isEmpty()) return {};
  if (scheme == QStringLiteral("http") && IsLoopbackHost(host)) return {};
  return Unsafe(url, "only https, or http to this machine, is opened");
}

BrowserOpener GuardedOpener(BrowserOpener launch) {
  return [launch = std::move(launch)](const std::string& url) -> Result<void> {
    if (auto ok = CheckBrowserURL(url); !ok) return ok;
    // Tested here because calling an empty std::function throws.
    if (!launch) return Error::New("cliauth: no browser launcher");
    return launch(url);
  };
}

}  // namespace quibo::cliauth

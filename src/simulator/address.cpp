/*
 * Converts between "host:port" texts and socket addresses. The text is split and its port checked
 * before any lookup, so a malformed text fails early. The asynchronous lookup is then waited for
 * in a local event loop, which makes the call look synchronous.
 */
#include "simulator/address.h"

#include <QEventLoop>
#include <optional>

#include "base/host_port.h"
#include "base/resolver.h"

namespace quibo::simulator::detail {
namespace {

std::optional<std::uint16_t> portOf(const std::string& text) {
  if (text == "0") return 0;
  return ParsePort(text);
}

}  // namespace

Result<sockAddr> resolveAddr(const std::string& text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return Error::New("address " + text + ": missing port");
  const auto p = portOf(port);
  if (!p) return Error::New("address " + text + ": invalid port");
  if (host.empty()) return sockAddr{QHostAddress(QHostAddress::Any), *p};
  std::optional<Result<QHostAddress>> got;
  QEventLoop loop;
  SystemResolve(host, [&](Result<QHostAddress> r) {
    got.emplace(std::move(r));
    loop.quit();
  });
  // The callback may already have run inside SystemResolve; a quit before exec has no effect, so
  // entering the loop then would wait forever.
  if (!got) loop.exec();
  if (!got->has_value()) return got->error();
  return sockAddr{got->value(), *p};
}

std::string addrText(const QHostAddress& host, std::uint16_t port) {
  bool ok = false;
  const quint32 v4 = host.toIPv4Address(&ok);
  const QHostAddress shown = ok ? QHostAddress(v4) : host;
  return JoinHostPort(shown.toString().toStdString(), std::to_string(port));
}

}  // namespace quibo::simulator::detail

/*
 * Turns a host into one address; literals and an empty host are answered before the call returns,
 * names later, so callers must cope with both.
 */
#include "base/resolver.h"

#include <QHostInfo>

namespace quibo {

void SystemResolve(const std::string& host, ResolveDone done) {
  QHostAddress literal;
  if (literal.setAddress(QString::fromStdString(host))) {
    done(literal);
    return;
  }
  if (host.empty()) {
    done(Error::New("missing host", &ErrResolve));
    return;
  }
  QHostInfo::lookupHost(QString::fromStdString(host), [done](const QHostInfo& info) {
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
      // A lookup may report no error and still bring no address.
      std::string why = info.error() != QHostInfo::NoError ? info.errorString().toStdString()
                                                           : std::string("no address");
      done(Error::New(why, &ErrResolve));
      return;
    }
    // Stays the choice when no IPv4 address is found, as for an IPv6-only host.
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

}  // namespace quibo
